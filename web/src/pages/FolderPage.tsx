import { useEffect, useRef, type ChangeEvent, type KeyboardEvent } from 'react'
import { Link, useParams } from 'react-router'
import { api, apiFetch, LevelFull, LevelNone, LevelUpload, type FileItem, type FolderItem } from '../api'
import Alert, { useAlert } from '../components/Alert'
import LoadingStatus from '../components/LoadingStatus'
import { formatDate, formatSize } from '../format'
import { useAction } from '../useAction'
import { useResource } from '../useResource'

export default function FolderPage() {
  const folderId = Number(useParams().id)
  const alert = useAlert()
  const { clear: clearAlert } = alert
  const onOpenError = (err: unknown) => alert.show(err, 'не удалось загрузить файлы')
  // The listing belongs to the folder it was asked for: one for another
  // folder is never shown under this one.
  const listing = useResource<FileItem[]>(api.files(folderId), { onError: onOpenError })
  const files = listing.data
  // The level comes from the folder list, asked for once the listing is shown.
  const folders = useResource<FolderItem[]>(files ? api.folders : null, { onError: onOpenError })
  const level = folders.data?.find((f) => f.id === folderId)?.level ?? LevelNone
  const upload = useAction({ alert, failure: 'не удалось загрузить файл', reload: listing.reload })
  const remove = useAction({ alert, failure: 'не удалось удалить файл', reload: listing.reload })
  const uploading = upload.busy
  const fileInput = useRef<HTMLInputElement>(null)

  // Each folder opens with an empty alert.
  useEffect(() => clearAlert(), [folderId, clearAlert])

  async function onFileChosen(e: ChangeEvent<HTMLInputElement>) {
    const file = e.target.files?.[0]
    if (!file) return
    const form = new FormData()
    form.append('file', file)
    await upload.run(() => apiFetch(api.upload(folderId), { method: 'POST', body: form }))
    // Empty the chooser, so that the same file can be chosen again.
    if (fileInput.current) fileInput.current.value = ''
  }

  // The control is a label around the hidden input; from the keyboard,
  // Enter and Space open the chooser as a click does.
  function onUploadKey(e: KeyboardEvent<HTMLLabelElement>) {
    if (e.key !== 'Enter' && e.key !== ' ') return
    e.preventDefault()
    if (!uploading) fileInput.current?.click()
  }

  function onDelete(name: string) {
    if (!window.confirm(`Удалить файл «${name}»?`)) return
    return remove.run(() => apiFetch(api.file(folderId, name), { method: 'DELETE' }))
  }

  return (
    <>
      <div className="page-head">
        <Link to="/" className="btn btn-ghost">
          ← Назад
        </Link>
        {level >= LevelUpload && (
          <label
            className={uploading ? 'btn btn-primary btn-disabled' : 'btn btn-primary'}
            role="button"
            tabIndex={0}
            aria-disabled={uploading}
            onKeyDown={onUploadKey}
          >
            {uploading ? 'Загружаем…' : 'Загрузить файл'}
            <input ref={fileInput} type="file" hidden disabled={uploading} onChange={onFileChosen} />
          </label>
        )}
      </div>
      <Alert text={alert.text} />
      <LoadingStatus loading={!files && !alert.text} shown />
      {files?.length === 0 && <p className="muted">В папке пока нет файлов.</p>}
      {files && files.length > 0 && (
        <table className="files-table" aria-busy={listing.loading || undefined}>
          <thead>
            <tr>
              <th>Имя</th>
              <th>Размер</th>
              <th>Изменён</th>
              {/* Named for screen readers; the cell itself stays empty. */}
              <th aria-label="Действия" />
            </tr>
          </thead>
          <tbody>
            {files.map((f) => (
              <tr key={f.name}>
                <td className="file-name">{f.name}</td>
                <td>{formatSize(f.size)}</td>
                <td>{formatDate(f.lastModified)}</td>
                <td className="file-actions">
                  <a className="btn btn-ghost" href={api.download(folderId, f.name)} aria-label={`Скачать файл «${f.name}»`}>
                    Скачать
                  </a>
                  {level >= LevelFull && (
                    <button type="button" className="btn btn-danger" aria-label={`Удалить файл «${f.name}»`} onClick={() => onDelete(f.name)}>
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
