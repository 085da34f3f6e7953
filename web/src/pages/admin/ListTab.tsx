import type { FormEvent, ReactNode } from 'react'
import { apiFetch } from '../../api'
import Alert, { useAlert } from '../../components/Alert'
import LoadingStatus from '../../components/LoadingStatus'
import { useAction } from '../../useAction'
import { useResource } from '../../useResource'

export interface ListTabProps<T> {
  /** Lists the items (GET) and creates one (POST). */
  url: string
  /** Deletes one item (DELETE). */
  itemUrl: (item: T) => string
  /** Alert fallbacks and the empty-list text. */
  texts: { load: string; create: string; remove: string; empty: string }
  /** The creation form's fields; their values are the caller's state. */
  fields: ReactNode
  /** The body of the creation request, from the fields' values. */
  createBody: () => unknown
  /** After a successful creation: empty the fields. */
  onCreated: () => void
  /** Table headings of the item's cells; the actions column's follows them. */
  headings: string[]
  /** An item's cells before its actions cell. */
  cells: (item: T) => ReactNode
  /** The confirmation asked before a deletion. */
  confirmText: (item: T) => string
  /** The delete button's name for screen readers: it names the item. */
  deleteLabel: (item: T) => string
}

/**
 * An administration tab over one list: the alert, a creation form, the table
 * with a delete button per row, and the empty-list text. The list is loaded
 * when the tab opens and again after every creation and deletion.
 */
export default function ListTab<T extends { id: number }>(props: ListTabProps<T>) {
  const alert = useAlert()
  const list = useResource<T[]>(props.url, { onError: (err) => alert.show(err, props.texts.load) })
  const items = list.data ?? []
  const create = useAction({ alert, failure: props.texts.create, reload: list.reload })
  const remove = useAction({ alert, failure: props.texts.remove, reload: list.reload })

  function onCreate(e: FormEvent<HTMLFormElement>) {
    e.preventDefault()
    return create.run(async () => {
      await apiFetch(props.url, { method: 'POST', body: JSON.stringify(props.createBody()) })
      props.onCreated()
    })
  }

  function onDelete(item: T) {
    if (!window.confirm(props.confirmText(item))) return
    return remove.run(() => apiFetch(props.itemUrl(item), { method: 'DELETE' }))
  }

  return (
    <>
      <Alert text={alert.text} />
      <LoadingStatus loading={list.loading} />
      <form className="admin-form" onSubmit={onCreate}>
        {props.fields}
        <button type="submit" className="btn btn-primary" disabled={create.busy}>
          {create.busy ? 'Создаём…' : 'Создать'}
        </button>
      </form>
      <table className="files-table" aria-busy={list.loading || undefined}>
        <thead>
          <tr>
            {props.headings.map((h) => (
              <th key={h}>{h}</th>
            ))}
            {/* Named for screen readers; the cell itself stays empty. */}
            <th aria-label="Действия" />
          </tr>
        </thead>
        <tbody>
          {items.map((item) => (
            <tr key={item.id}>
              {props.cells(item)}
              <td className="file-actions">
                <button type="button" className="btn btn-danger" aria-label={props.deleteLabel(item)} onClick={() => onDelete(item)}>
                  Удалить
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {items.length === 0 && <p className="muted">{props.texts.empty}</p>}
    </>
  )
}
