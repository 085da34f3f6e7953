import { useState } from 'react'
import { api, apiFetch, LevelFull, LevelNone, LevelUpload, LevelView, type AdminFolder, type PermissionRow } from '../../api'
import Alert, { useAlert } from '../../components/Alert'
import LoadingStatus from '../../components/LoadingStatus'
import { levelLabel } from '../../format'
import { useAction } from '../../useAction'
import { useResource } from '../../useResource'

const levels = [LevelNone, LevelView, LevelUpload, LevelFull]

export default function PermissionsTab() {
  const alert = useAlert()
  const folders = useResource<AdminFolder[]>(api.adminFolders, {
    onError: (err) => alert.show(err, 'не удалось загрузить папки'),
  })
  const [chosen, setChosen] = useState<number | null>(null)
  // Until a folder is chosen, the first one of the list is the selected one.
  const selected = chosen ?? folders.data?.[0]?.id ?? null
  // The rows shown stay until the newly selected folder's rows arrive.
  const rows = useResource<PermissionRow[]>(selected === null ? null : api.permissions(selected), {
    onError: (err) => alert.show(err, 'не удалось загрузить права'),
    keepPrevious: true,
  })

  const change = useAction({ alert, failure: 'не удалось изменить права', reload: rows.reload })

  function onLevel(row: PermissionRow, level: number) {
    if (selected === null) return
    const url = api.permissions(selected)
    return change.run(() => apiFetch(url, { method: 'PUT', body: JSON.stringify({ userId: row.userId, level }) }))
  }

  return (
    <>
      <Alert text={alert.text} />
      <LoadingStatus loading={folders.loading || rows.loading} />
      <div className="admin-form">
        <label className="field">
          <span>Папка</span>
          <select value={selected ?? ''} onChange={(e) => setChosen(Number(e.target.value))}>
            {(folders.data ?? []).map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
        </label>
      </div>
      {selected === null ? (
        <p className="muted">Сначала создайте папку.</p>
      ) : (
        <>
          <table className="files-table" aria-busy={rows.loading || undefined}>
            <thead>
              <tr>
                <th>Пользователь</th>
                <th>Уровень доступа</th>
              </tr>
            </thead>
            <tbody>
              {(rows.data ?? []).map((r) => (
                <tr key={r.userId}>
                  <td className="file-name">{r.username}</td>
                  <td>
                    <select
                      value={r.level}
                      aria-label={`Уровень доступа пользователя «${r.username}»`}
                      onChange={(e) => onLevel(r, Number(e.target.value))}
                    >
                      {levels.map((level) => (
                        <option key={level} value={level}>
                          {levelLabel(level)}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {(rows.data ?? []).length === 0 && <p className="muted">Пользователей нет.</p>}
        </>
      )}
    </>
  )
}
