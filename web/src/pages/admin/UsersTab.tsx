import { useCallback, useEffect, useState, type FormEvent } from 'react'
import { apiFetch } from '../../api'
import { errorMessage, formatDate } from '../../format'

interface AdminUser {
  id: number
  username: string
  role: string
  createdAt: string
}

function roleLabel(role: string): string {
  return role === 'admin' ? 'Администратор' : 'Сотрудник'
}

const usersUrl = '/api/admin/users'

export default function UsersTab() {
  const [users, setUsers] = useState<AdminUser[]>([])
  const [error, setError] = useState('')
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const [role, setRole] = useState('user')
  const [creating, setCreating] = useState(false)

  const reload = useCallback(async () => {
    setUsers(await apiFetch<AdminUser[]>(usersUrl))
  }, [])

  useEffect(() => {
    let open = true
    apiFetch<AdminUser[]>(usersUrl).then(
      (list) => open && setUsers(list),
      (err: unknown) => open && setError(errorMessage(err, 'не удалось загрузить пользователей')),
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
      await apiFetch(usersUrl, { method: 'POST', body: JSON.stringify({ username, password, role }) })
      setUsername('')
      setPassword('')
      setRole('user')
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось создать пользователя'))
    } finally {
      setCreating(false)
    }
  }

  async function onDelete(u: AdminUser) {
    if (!window.confirm(`Удалить пользователя «${u.username}»? Все его доступы будут отозваны.`)) return
    setError('')
    try {
      await apiFetch(`${usersUrl}/${u.id}`, { method: 'DELETE' })
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось удалить пользователя'))
    }
  }

  return (
    <>
      {error && <div className="alert">{error}</div>}
      <form className="admin-form" onSubmit={onCreate}>
        <label className="field">
          <span>Логин</span>
          <input type="text" placeholder="ivan" required value={username} onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span>Пароль</span>
          <input
            type="password"
            placeholder="минимум 8 символов"
            autoComplete="new-password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Роль</span>
          <select value={role} onChange={(e) => setRole(e.target.value)}>
            <option value="user">Сотрудник</option>
            <option value="admin">Администратор</option>
          </select>
        </label>
        <button type="submit" className="btn btn-primary" disabled={creating}>
          {creating ? 'Создаём…' : 'Создать'}
        </button>
      </form>
      <table className="files-table">
        <thead>
          <tr>
            <th>ID</th>
            <th>Логин</th>
            <th>Роль</th>
            <th>Создан</th>
            <th></th>
          </tr>
        </thead>
        <tbody>
          {users.map((u) => (
            <tr key={u.id}>
              <td>{u.id}</td>
              <td className="file-name">{u.username}</td>
              <td>{roleLabel(u.role)}</td>
              <td>{formatDate(u.createdAt)}</td>
              <td className="file-actions">
                <button type="button" className="btn btn-danger" onClick={() => onDelete(u)}>
                  Удалить
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {users.length === 0 && <p className="muted">Пользователей нет.</p>}
    </>
  )
}
