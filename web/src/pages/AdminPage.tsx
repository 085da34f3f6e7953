import { useState } from 'react'
import { Navigate } from 'react-router'
import { useAuth } from '../auth'
import FoldersTab from './admin/FoldersTab'
import PermissionsTab from './admin/PermissionsTab'
import UsersTab from './admin/UsersTab'

type Tab = 'users' | 'folders' | 'permissions'

const tabs: { id: Tab; label: string }[] = [
  { id: 'users', label: 'Пользователи' },
  { id: 'folders', label: 'Папки' },
  { id: 'permissions', label: 'Права' },
]

export default function AdminPage() {
  const { user } = useAuth()
  const [active, setActive] = useState<Tab>('users')

  if (user?.role !== 'admin') return <Navigate to="/" replace />

  return (
    <>
      <h1 className="page-title">Админка</h1>
      <div className="tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === active}
            className={t.id === active ? 'tab tab-active' : 'tab'}
            onClick={() => setActive(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {/* Only the active tab is mounted: every opening starts afresh. */}
      {active === 'users' && <UsersTab />}
      {active === 'folders' && <FoldersTab />}
      {active === 'permissions' && <PermissionsTab />}
    </>
  )
}
