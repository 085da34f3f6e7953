import { useState, type FormEvent } from 'react'
import { Navigate } from 'react-router'
import { useAuth } from '../auth'
import Alert, { useAlert } from '../components/Alert'
import { useAction } from '../useAction'

export default function LoginPage() {
  const { user, loading, login } = useAuth()
  const [username, setUsername] = useState('')
  const [password, setPassword] = useState('')
  const alert = useAlert()
  const signIn = useAction({ alert, failure: 'не удалось войти' })

  if (!loading && user) return <Navigate to="/" replace />

  function onSubmit(e: FormEvent<HTMLFormElement>) {
    e.preventDefault()
    return signIn.run(() => login(username, password))
  }

  return (
    <div className="login-page">
      <form className="card login-card" onSubmit={onSubmit}>
        <h1 className="login-title">Ларец</h1>
        <p className="login-subtitle">Войдите, чтобы получить доступ к файлам</p>
        <Alert text={alert.text} />
        <label className="field">
          <span>Логин</span>
          <input
            type="text"
            name="username"
            autoComplete="username"
            autoFocus
            required
            value={username}
            onChange={(e) => setUsername(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Пароль</span>
          <input
            type="password"
            name="password"
            autoComplete="current-password"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <button type="submit" className="btn btn-primary" disabled={signIn.busy}>
          {signIn.busy ? 'Входим…' : 'Войти'}
        </button>
      </form>
    </div>
  )
}
