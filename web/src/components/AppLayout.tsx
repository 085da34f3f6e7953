import { Link, Outlet, useNavigate } from 'react-router'
import { useAuth } from '../auth'

/** The frame of every signed-in screen: header on top, the screen below. */
export default function AppLayout() {
  const { user, logout } = useAuth()
  const navigate = useNavigate()

  async function onLogout() {
    try {
      await logout()
    } catch {
      // Still signed in; a 401 has already sent the window to /login.
      return
    }
    navigate('/login', { replace: true })
  }

  return (
    <div className="app">
      <header className="header">
        <Link to="/" className="brand">
          Ларец
        </Link>
        <div className="header-right">
          {user?.role === 'admin' && (
            <Link to="/admin" className="btn btn-ghost">
              Админка
            </Link>
          )}
          <span className="username">{user?.username}</span>
          <button type="button" className="btn btn-ghost" onClick={onLogout}>
            Выйти
          </button>
        </div>
      </header>
      <main className="content">
        <Outlet />
      </main>
    </div>
  )
}
