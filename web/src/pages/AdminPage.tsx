import { useId, useRef, useState, type KeyboardEvent } from 'react'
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

/**
 * The tab a key moves to from tab `from` (an index into tabs): the arrows go
 * to the neighbour, round the ends; Home and End to the first and the last.
 * null for any other key.
 */
function tabForKey(key: string, from: number): number | null {
  switch (key) {
    case 'ArrowRight':
      return (from + 1) % tabs.length
    case 'ArrowLeft':
      return (from - 1 + tabs.length) % tabs.length
    case 'Home':
      return 0
    case 'End':
      return tabs.length - 1
    default:
      return null
  }
}

export default function AdminPage() {
  const { user } = useAuth()
  const [active, setActive] = useState<Tab>('users')
  const ids = useId()
  const tabId = (t: Tab) => `${ids}-tab-${t}`
  const panelId = (t: Tab) => `${ids}-panel-${t}`
  const buttons = useRef<(HTMLButtonElement | null)[]>([])

  if (user?.role !== 'admin') return <Navigate to="/" replace />

  // One tab stop for the whole list (the selected tab); the keys move
  // between the tabs and open the one they land on.
  function onKey(e: KeyboardEvent<HTMLButtonElement>, from: number) {
    const to = tabForKey(e.key, from)
    if (to === null) return
    e.preventDefault()
    setActive(tabs[to].id)
    buttons.current[to]?.focus()
  }

  return (
    <>
      <h1 className="page-title">Админка</h1>
      <div className="tabs" role="tablist">
        {tabs.map((t, i) => (
          <button
            key={t.id}
            ref={(el) => {
              buttons.current[i] = el
            }}
            type="button"
            role="tab"
            id={tabId(t.id)}
            aria-selected={t.id === active}
            aria-controls={panelId(t.id)}
            tabIndex={t.id === active ? 0 : -1}
            className={t.id === active ? 'tab tab-active' : 'tab'}
            onClick={() => setActive(t.id)}
            onKeyDown={(e) => onKey(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {/* Only the active tab is mounted: every opening starts afresh. */}
      <div role="tabpanel" id={panelId(active)} aria-labelledby={tabId(active)}>
        {active === 'users' && <UsersTab />}
        {active === 'folders' && <FoldersTab />}
        {active === 'permissions' && <PermissionsTab />}
      </div>
    </>
  )
}
