import { useEffect, useState } from 'react'
import { Link } from 'react-router'
import { apiFetch } from '../api'
import { errorMessage, levelLabel } from '../format'

export interface FolderItem {
  id: number
  name: string
  level: number
}

export default function FoldersPage() {
  const [folders, setFolders] = useState<FolderItem[] | null>(null)
  const [error, setError] = useState('')

  useEffect(() => {
    // Loaded once; an answer after the screen was left lands on nothing.
    apiFetch<FolderItem[]>('/api/folders').then(setFolders, (err: unknown) =>
      setError(errorMessage(err, 'не удалось загрузить папки')),
    )
  }, [])

  return (
    <>
      <h1 className="page-title">Мои папки</h1>
      {error && <div className="alert">{error}</div>}
      {!folders && !error && <p className="muted">Загрузка…</p>}
      {folders?.length === 0 && <p className="muted">Вам ещё не выдан доступ ни к одной папке.</p>}
      <div className="folders-grid">
        {folders?.map((f) => (
          <Link key={f.id} to={`/folders/${f.id}`} className="card folder-card">
            <span className="folder-name">{f.name}</span>
            <span className={`badge badge-${f.level}`}>{levelLabel(f.level)}</span>
          </Link>
        ))}
      </div>
    </>
  )
}
