import { useCallback, useEffect, useState, type FormEvent } from 'react'
import { apiFetch } from '../../api'
import { errorMessage } from '../../format'

export interface AdminFolder {
  id: number
  name: string
  prefix: string
  createdAt: string
}

export const adminFoldersUrl = '/api/admin/folders'

export default function FoldersTab() {
  const [folders, setFolders] = useState<AdminFolder[]>([])
  const [error, setError] = useState('')
  const [name, setName] = useState('')
  const [creating, setCreating] = useState(false)

  const reload = useCallback(async () => {
    setFolders(await apiFetch<AdminFolder[]>(adminFoldersUrl))
  }, [])

  useEffect(() => {
    let open = true
    apiFetch<AdminFolder[]>(adminFoldersUrl).then(
      (list) => open && setFolders(list),
      (err: unknown) => open && setError(errorMessage(err, 'не удалось загрузить папки')),
    )
    return () => {
      open = false
    }
  }, [])

  async function onCreate(e: FormEvent<HTMLFormElement>) {
    e.preventDefault()
    setError('')
    setCreating(true)
    try {
      await apiFetch(adminFoldersUrl, { method: 'POST', body: JSON.stringify({ name }) })
      setName('')
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось создать папку'))
    } finally {
      setCreating(false)
    }
  }

  async function onDelete(f: AdminFolder) {
    if (!window.confirm(`Удалить папку «${f.name}»?`)) return
    setError('')
    try {
      await apiFetch(`${adminFoldersUrl}/${f.id}`, { method: 'DELETE' })
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось удалить папку'))
    }
  }

  return (
    <>
      {error && <div className="alert">{error}</div>}
      <form className="admin-form" onSubmit={onCreate}>
        <label className="field">
          <span>Название папки</span>
          <input type="text" placeholder="Отдел продаж" required value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="submit" className="btn btn-primary" disabled={creating}>
          {creating ? 'Создаём…' : 'Создать'}
        </button>
      </form>
      <table className="files-table">
        <thead>
          <tr>
            <th>ID</th>
            <th>Название</th>
            <th>Префикс в S3</th>
            <th></th>
          </tr>
        </thead>
        <tbody>
          {folders.map((f) => (
            <tr key={f.id}>
              <td>{f.id}</td>
              <td className="file-name">{f.name}</td>
              <td className="muted">{f.prefix}</td>
              <td className="file-actions">
                <button type="button" className="btn btn-danger" onClick={() => onDelete(f)}>
                  Удалить
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {folders.length === 0 && <p className="muted">Папок нет.</p>}
    </>
  )
}
