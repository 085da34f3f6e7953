import { useEffect, useRef, useState, type ChangeEvent } from 'react'
import { Link, useParams } from 'react-router'
import { apiFetch } from '../api'
import { errorMessage, formatDate, formatSize } from '../format'
import type { FolderItem } from './FoldersPage'

export interface FileItem {
  name: string
  size: number
  lastModified: string
}

interface Listing {
  folderId: number
  files: FileItem[]
}

function filesUrl(folderId: number) {
  return `/api/folders/${folderId}/files`
}

function nameQuery(name: string) {
  return `name=${encodeURIComponent(name)}`
}

export default function FolderPage() {
  const folderId = Number(useParams().id)
  const [listing, setListing] = useState<Listing | null>(null)
  const [level, setLevel] = useState(0)
  const [error, setError] = useState('')
  const [uploading, setUploading] = useState(false)
  const fileInput = useRef<HTMLInputElement>(null)

  useEffect(() => {
    let current = true
    setLevel(0)
    setError('')
    ;(async () => {
      try {
        const files = await apiFetch<FileItem[]>(filesUrl(folderId))
        if (!current) return
        setListing({ folderId, files })
        const folders = await apiFetch<FolderItem[]>('/api/folders')
        if (!current) return
        setLevel(folders.find((f) => f.id === folderId)?.level ?? 0)
      } catch (err) {
        if (current) setError(errorMessage(err, 'не удалось загрузить файлы'))
      }
    })()
    return () => {
      current = false
    }
  }, [folderId])

  async function reload() {
    const files = await apiFetch<FileItem[]>(filesUrl(folderId))
    setListing({ folderId, files })
  }

  async function onFileChosen(e: ChangeEvent<HTMLInputElement>) {
    const file = e.target.files?.[0]
    if (!file) return
    setError('')
    setUploading(true)
    try {
      const form = new FormData()
      form.append('file', file)
      await apiFetch(`${filesUrl(folderId)}/upload`, { method: 'POST', body: form })
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось загрузить файл'))
    } finally {
      setUploading(false)
      if (fileInput.current) fileInput.current.value = ''
    }
  }

  async function onDelete(name: string) {
    if (!window.confirm(`Удалить файл «${name}»?`)) return
    setError('')
    try {
      await apiFetch(`${filesUrl(folderId)}?${nameQuery(name)}`, { method: 'DELETE' })
      await reload()
    } catch (err) {
      setError(errorMessage(err, 'не удалось удалить файл'))
    }
  }

  // A listing loaded for another folder id is never shown under this one.
  const files = listing && Object.is(listing.folderId, folderId) ? listing.files : null

  return (
    <>
      <div className="page-head">
        <Link to="/" className="btn btn-ghost">
          ← Назад
        </Link>
        {level >= 2 && (
          <label className={uploading ? 'btn btn-primary btn-disabled' : 'btn btn-primary'}>
            {uploading ? 'Загружаем…' : 'Загрузить файл'}
            <input ref={fileInput} type="file" hidden disabled={uploading} onChange={onFileChosen} />
          </label>
        )}
      </div>
      {error && <div className="alert">{error}</div>}
      {!files && !error && <p className="muted">Загрузка…</p>}
      {files?.length === 0 && <p className="muted">В папке пока нет файлов.</p>}
      {files && files.length > 0 && (
        <table className="files-table">
          <thead>
            <tr>
              <th>Имя</th>
              <th>Размер</th>
              <th>Изменён</th>
              <th></th>
            </tr>
          </thead>
          <tbody>
            {files.map((f) => (
              <tr key={f.name}>
                <td className="file-name">{f.name}</td>
                <td>{formatSize(f.size)}</td>
                <td>{formatDate(f.lastModified)}</td>
                <td className="file-actions">
                  <a className="btn btn-ghost" href={`${filesUrl(folderId)}/download?${nameQuery(f.name)}`}>
                    Скачать
                  </a>
                  {level >= 3 && (
                    <button type="button" className="btn btn-danger" onClick={() => onDelete(f.name)}>
                      Удалить
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  )
}
