import { useState } from 'react'
import { api, type AdminUser } from '../../api'
import { formatDate } from '../../format'
import ListTab from './ListTab'

function roleLabel(role: string): string {
  return role === 'admin' ? 'Администратор' : 'Сотрудник'
}

export default function UsersTab() {
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const [role, setRole] = useState('user')

  return (
    <ListTab<AdminUser>
      url={api.adminUsers}
      itemUrl={(u) => api.adminUser(u.id)}
      texts={{
        load: 'не удалось загрузить пользователей',
        create: 'не удалось создать пользователя',
        remove: 'не удалось удалить пользователя',
        empty: 'Пользователей нет.',
      }}
      fields={
        <>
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
        </>
      }
      createBody={() => ({ username, password, role })}
      onCreated={() => {
        setUsername('')
        setPassword('')
        setRole('user')
      }}
      headings={['ID', 'Логин', 'Роль', 'Создан']}
      cells={(u) => (
        <>
          <td>{u.id}</td>
          <td className="file-name">{u.username}</td>
          <td>{roleLabel(u.role)}</td>
          <td>{formatDate(u.createdAt)}</td>
        </>
      )}
      confirmText={(u) => `Удалить пользователя «${u.username}»? Все его доступы будут отозваны.`}
      deleteLabel={(u) => `Удалить пользователя «${u.username}»`}
    />
  )
}
