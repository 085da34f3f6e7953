import type { ReactNode } from 'react'
import { Navigate } from 'react-router'
import { useAuth } from '../auth'

/** Shows its child only to a signed-in user; everybody else goes to /login. */
export default function AuthGuard({ children }: { children: ReactNode }) {
  const { user, loading } = useAuth()
  if (loading) return <div className="page-loading">Загрузка…</div>
  if (!user) return <Navigate to="/login" replace />
  return children
}
