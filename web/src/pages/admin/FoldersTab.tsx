import { useState } from 'react'
import { api, type AdminFolder } from '../../api'
import ListTab from './ListTab'

export default function FoldersTab() {
  const [name, setName] = useState('')

  return (
    <ListTab<AdminFolder>
      url={api.adminFolders}
      itemUrl={(f) => api.adminFolder(f.id)}
      texts={{
        load: 'не удалось загрузить папки',
        create: 'не удалось создать папку',
        remove: 'не удалось удалить папку',
        empty: 'Папок нет.',
      }}
      fields={
        <label className="field">
          <span>Название папки</span>
          <input type="text" placeholder="Отдел продаж" required value={name} onChange={(e) => setName(e.target.value)} />
        </label>
      }
      createBody={() => ({ name })}
      onCreated={() => setName('')}
      headings={['ID', 'Название', 'Префикс в S3']}
      cells={(f) => (
        <>
          <td>{f.id}</td>
          <td className="file-name">{f.name}</td>
          <td className="muted">{f.prefix}</td>
        </>
      )}
      confirmText={(f) => `Удалить папку «${f.name}»?`}
      deleteLabel={(f) => `Удалить папку «${f.name}»`}
    />
  )
}
