import { Link } from 'react-router'
import { api, type FolderItem } from '../api'
import Alert, { useAlert } from '../components/Alert'
import LoadingStatus from '../components/LoadingStatus'
import { levelLabel } from '../format'
import { useResource } from '../useResource'

export default function FoldersPage() {
  const alert = useAlert()
  const { data: folders, loading } = useResource<FolderItem[]>(api.folders, {
    onError: (err) => alert.show(err, 'не удалось загрузить папки'),
  })

  return (
    <>
      <h1 className="page-title">Мои папки</h1>
      <Alert text={alert.text} />
      <LoadingStatus loading={!folders && !alert.text} shown />
      {folders?.length === 0 && <p className="muted">Вам ещё не выдан доступ ни к одной папке.</p>}
      <div className="folders-grid" aria-busy={loading || undefined}>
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
