import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { api, apiFetch, type CurrentUser } from './api'

export interface AuthState {
  /** null while nobody is signed in, or when the start-up check failed. */
  user: CurrentUser | null
  /** true until the start-up check has been answered; never true again. */
  loading: boolean
  login: (username: string, password: string) => Promise<void>
  logout: () => Promise<void>
}

export const AuthContext = createContext<AuthState | undefined>(undefined)

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<CurrentUser | null>(null)
  const [loading, setLoading] = useState(true)
  const checked = useRef(false)

  useEffect(() => {
    // One check per page load. The provider lives as long as the page, so the
    // answer is always wanted; the ref keeps a development double-run of
    // effects from asking twice.
    if (checked.current) return
    checked.current = true
    apiFetch<CurrentUser>(api.me)
      .then((me) => setUser(me))
      .catch(() => {})
      .finally(() => setLoading(false))
  }, [])

  const login = useCallback(async (username: string, password: string) => {
    const me = await apiFetch<CurrentUser>(api.login, {
      method: 'POST',
      body: JSON.stringify({ username, password }),
    })
    setUser(me)
  }, [])

  const logout = useCallback(async () => {
    await apiFetch(api.logout, { method: 'POST' })
    setUser(null)
  }, [])

  const value = useMemo(() => ({ user, loading, login, logout }), [user, loading, login, logout])
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>
}

export function useAuth(): AuthState {
  const state = useContext(AuthContext)
  if (!state) throw new Error('useAuth использован вне AuthProvider')
  return state
}
