import { useEffect, useRef, useState } from 'react'
import { apiFetch } from '../../api'
import { errorMessage, levelLabels, noAccessLabel } from '../../format'
import { adminFoldersUrl, type AdminFolder } from './FoldersTab'

interface PermissionRow {
  userId: number
  username: string
  level: number
}

const levelOptions = [0, 1, 2, 3].map((level) => ({ level, label: levelLabels[level] ?? noAccessLabel }))

function permissionsUrl(folderId: number) {
  return `${adminFoldersUrl}/${folderId}/permissions`
}

export default function PermissionsTab() {
  const [folders, setFolders] = useState<AdminFolder[]>([])
  const [selected, setSelected] = useState<number | null>(null)
  const [rows, setRows] = useState<PermissionRow[]>([])
  const [error, setError] = useState('')
  // Rows are wanted only for the folder still selected in a tab still open.
  const mounted = useRef(false)
  const selectedNow = useRef(selected)
  selectedNow.current = selected
  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])
  const wanted = (folderId: number) => mounted.current && selectedNow.current === folderId

  useEffect(() => {
    let open = true
    apiFetch<AdminFolder[]>(adminFoldersUrl).then(
      (list) => {
        if (!open) return
        setFolders(list)
        setSelected((cur) => cur ?? list[0]?.id ?? null)
      },
      (err: unknown) => open && setError(errorMessage(err, 'не удалось загрузить папки')),
    )
    return () => {
      open = false
    }
  }, [])

  async function loadRows(folderId: number) {
    const list = await apiFetch<PermissionRow[]>(permissionsUrl(folderId))
    if (wanted(folderId)) setRows(list)
  }

  useEffect(() => {
    if (selected === null) return
    loadRows(selected).catch((err: unknown) => {
      if (wanted(selected)) setError(errorMessage(err, 'не удалось загрузить права'))
    })
  }, [selected])

  async function onLevel(row: PermissionRow, level: number) {
    if (selected === null) return
    const folderId = selected
    setError('')
    try {
      await apiFetch(permissionsUrl(folderId), { method: 'PUT', body: JSON.stringify({ userId: row.userId, level }) })
      await loadRows(folderId)
    } catch (err) {
      setError(errorMessage(err, 'не удалось изменить права'))
    }
  }

  return (
    <>
      {error && <div className="alert">{error}</div>}
      <div className="admin-form">
        <label className="field">
          <span>Папка</span>
          <select value={selected ?? ''} onChange={(e) => setSelected(Number(e.target.value))}>
            {folders.map((f) => (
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
          <table className="files-table">
            <thead>
              <tr>
                <th>Пользователь</th>
                <th>Уровень доступа</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.userId}>
                  <td className="file-name">{r.username}</td>
                  <td>
                    <select value={r.level} onChange={(e) => onLevel(r, Number(e.target.value))}>
                      {levelOptions.map((o) => (
                        <option key={o.level} value={o.level}>
                          {o.label}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {rows.length === 0 && <p className="muted">Пользователей нет.</p>}
        </>
      )}
    </>
  )
}
