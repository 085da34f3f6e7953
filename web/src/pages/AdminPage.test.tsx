import { act, cleanup, fireEvent, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { admin, fail, fakeApi, fakeLocation, gate, json, noContent, ok, renderApp, seq, worker, type Handler } from '../test/fake-api'

afterEach(cleanup)
beforeEach(() => fakeLocation())

const users = [
  { id: 1, username: 'admin', role: 'admin', createdAt: '2025-03-01T12:30:00+03:00' },
  { id: 2, username: 'ivan', role: 'user', createdAt: '2025-03-02T08:00:00Z' },
]
const folders = [
  { id: 5, name: 'Отдел продаж', prefix: 'folder-4fa01c', createdAt: '2025-03-01T12:30:00Z' },
  { id: 6, name: 'My Docs', prefix: 'my-docs-0b1c2d', createdAt: '2025-03-01T12:30:00Z' },
]
const rows5 = [
  { userId: 1, username: 'admin', level: 0 },
  { userId: 2, username: 'ivan', level: 2 },
]

function openAdmin(routes: Record<string, Handler>) {
  const api = fakeApi({ 'GET /api/me': ok(admin), ...routes })
  const view = renderApp('/admin')
  return { api, ...view }
}

const tab = (name: string) => screen.getByRole('tab', { name })
const button = (name: string) => screen.getByRole('button', { name })
const cells = (table: Element, sel = 'tbody tr') => [...table.querySelectorAll(sel)].map((tr) => [...tr.children].map((c) => c.textContent))
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement

describe('AdminPage', () => {
  it('sends a non-administrator to /', async () => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': ok([]) })
    renderApp('/admin')
    await screen.findByText('Мои папки')
    expect(screen.getByRole('status').textContent).toBe('REPLACE /')
  })

  it('has three tabs, "Пользователи" first and active, and switches between them', async () => {
    const { container, api } = openAdmin({ 'GET /api/admin/users': ok(users), 'GET /api/admin/folders': ok(folders), 'GET /api/admin/folders/5/permissions': ok(rows5) })
    await screen.findByText('ivan')
    expect(container.querySelector('main h1.page-title')?.textContent).toBe('Админка')
    const bar = container.querySelector('.tabs')!
    const state = () => [...bar.children].map((b) => `${b.tagName} ${b.className} ${b.textContent}`)
    expect(state()).toEqual(['BUTTON tab tab-active Пользователи', 'BUTTON tab Папки', 'BUTTON tab Права'])
    fireEvent.click(tab('Папки'))
    await screen.findByText('folder-4fa01c')
    expect(state()).toEqual(['BUTTON tab Пользователи', 'BUTTON tab tab-active Папки', 'BUTTON tab Права'])
    expect(screen.queryByText('ivan')).toBeNull()
    fireEvent.click(tab('Пользователи'))
    await screen.findByText('ivan')
    expect(api.lines().filter((l) => l === 'GET /api/admin/users').length).toBe(2)
  })
})

describe('UsersTab', () => {
  it('shows the heading and the empty text until the list arrives, then the rows', async () => {
    vi.stubEnv('TZ', 'Europe/Moscow')
    const list = gate()
    const { container } = openAdmin({ 'GET /api/admin/users': list.handler })
    await screen.findByRole('heading', { name: 'Админка' })
    const table = container.querySelector('table.files-table')!
    const heads = [...table.querySelectorAll('th')]
    expect(heads.map((th) => th.textContent)).toEqual(['ID', 'Логин', 'Роль', 'Создан', ''])
    expect(screen.getByRole('columnheader', { name: 'Действия' })).toBe(heads[4])
    expect(screen.getByText('Пользователей нет.').className).toBe('muted')
    await waitFor(() => expect(list.pending).toBe(1))
    list.open(json(200, users))
    await screen.findByText('ivan')
    expect(cells(table)).toEqual([
      ['1', 'admin', 'Администратор', '01.03.2025, 12:30:00', 'Удалить'],
      ['2', 'ivan', 'Сотрудник', '02.03.2025, 11:00:00', 'Удалить'],
    ])
    expect([...table.querySelectorAll('tbody tr')[0].children].map((c) => c.className)).toEqual(['', 'file-name', '', '', 'file-actions'])
    expect(table.querySelector('.file-actions button')?.className).toBe('btn btn-danger')
    expect(screen.queryByText('Пользователей нет.')).toBeNull()
  })

  it('the form: fields, placeholders, required marks and roles', async () => {
    const { container } = openAdmin({ 'GET /api/admin/users': ok(users) })
    await screen.findByText('ivan')
    const form = container.querySelector('form.admin-form')!
    expect([...form.children].map((e) => `${e.tagName}.${e.className} ${e.querySelector('span')?.textContent ?? e.textContent}`)).toEqual([
      'LABEL.field Логин',
      'LABEL.field Пароль',
      'LABEL.field Роль',
      'BUTTON.btn btn-primary Создать',
    ])
    expect([input('Логин').type, input('Логин').placeholder, input('Логин').required]).toEqual(['text', 'ivan', true])
    expect([input('Пароль').type, input('Пароль').placeholder, input('Пароль').required]).toEqual(['password', 'минимум 8 символов', true])
    const role = screen.getByLabelText('Роль') as HTMLSelectElement
    expect([...role.options].map((o) => [o.value, o.textContent])).toEqual([
      ['user', 'Сотрудник'],
      ['admin', 'Администратор'],
    ])
    expect(role.value).toBe('user')
  })

  it('creates a user as typed, shows "Создаём…" meanwhile, then empties the form and reloads', async () => {
    const create = gate()
    const { api } = openAdmin({ 'GET /api/admin/users': seq(ok(users), ok([...users, { ...users[1], id: 3, username: 'olga' }])), 'POST /api/admin/users': create.handler })
    await screen.findByText('ivan')
    fireEvent.change(input('Логин'), { target: { value: ' olga' } })
    fireEvent.change(input('Пароль'), { target: { value: 'secret-12 ' } })
    fireEvent.change(screen.getByLabelText('Роль'), { target: { value: 'admin' } })
    fireEvent.submit(button('Создать'))
    const busy = await screen.findByRole('button', { name: 'Создаём…' })
    expect((busy as HTMLButtonElement).disabled).toBe(true)
    const sent = api.sent.find((r) => r.method === 'POST')!
    expect(JSON.parse(sent.body as string)).toEqual({ username: ' olga', password: 'secret-12 ', role: 'admin' })
    create.open(json(201, {}))
    await screen.findByText('olga')
    expect([input('Логин').value, input('Пароль').value, (screen.getByLabelText('Роль') as HTMLSelectElement).value]).toEqual(['', '', 'user'])
    expect((button('Создать') as HTMLButtonElement).disabled).toBe(false)
  })

  it('a first load that answers after the reload of a creation does not replace the reloaded list', async () => {
    const first = gate()
    const olga = { ...users[1], id: 3, username: 'olga' }
    const { container } = openAdmin({
      'GET /api/admin/users': seq(first.handler, ok([...users, olga])),
      'POST /api/admin/users': () => json(201, olga),
    })
    await waitFor(() => expect(first.pending).toBe(1))
    fireEvent.change(input('Логин'), { target: { value: 'olga' } })
    fireEvent.change(input('Пароль'), { target: { value: 'secret-12' } })
    fireEvent.submit(button('Создать'))
    await screen.findByText('olga')
    const table = container.querySelector('table.files-table')!
    expect(table.getAttribute('aria-busy')).toBeNull()
    first.open(json(200, users))
    await act(async () => {})
    expect(cells(table).map((row) => row[1])).toEqual(['admin', 'ivan', 'olga'])
    expect(table.getAttribute('aria-busy')).toBeNull()
  })

  it('a refused creation shows the server text and keeps the values', async () => {
    const { container } = openAdmin({ 'GET /api/admin/users': ok(users), 'POST /api/admin/users': fail(400, 'пароль: минимум 8 символов') })
    await screen.findByText('ivan')
    fireEvent.change(input('Логин'), { target: { value: 'olga' } })
    fireEvent.change(input('Пароль'), { target: { value: 'short' } })
    fireEvent.submit(button('Создать'))
    const alert = await screen.findByText('пароль: минимум 8 символов')
    expect(container.querySelector('.tabs + [role="tabpanel"] > .alert:first-child')).toBe(alert)
    expect([input('Логин').value, input('Пароль').value]).toEqual(['olga', 'short'])
    expect((button('Создать') as HTMLButtonElement).disabled).toBe(false)
  })

  it('deletes after the confirmation and shows a refusal of the server', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    const { api, container } = openAdmin({
      'GET /api/admin/users': seq(ok(users), ok(users.slice(0, 1))),
      'DELETE /api/admin/users/1': fail(400, 'нельзя удалить себя'),
      'DELETE /api/admin/users/2': noContent,
    })
    await screen.findByText('ivan')
    const [own, other] = container.querySelectorAll('tbody tr')
    fireEvent.click(within(own as HTMLElement).getByRole('button', { name: /^Удалить / }))
    expect(confirm).toHaveBeenLastCalledWith('Удалить пользователя «admin»? Все его доступы будут отозваны.')
    await screen.findByText('нельзя удалить себя')
    fireEvent.click(within(other as HTMLElement).getByRole('button', { name: /^Удалить / }))
    await waitFor(() => expect(screen.queryByText('ivan')).toBeNull())
    expect(container.querySelector('.alert')).toBeNull()
    expect(api.lines().filter((l) => l.startsWith('DELETE'))).toEqual(['DELETE /api/admin/users/1', 'DELETE /api/admin/users/2'])
  })

  it('a cancelled deletion sends nothing', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(false)
    const { api } = openAdmin({ 'GET /api/admin/users': ok(users) })
    await screen.findByText('ivan')
    fireEvent.click(screen.getAllByRole('button', { name: /^Удалить / })[1])
    await act(async () => {})
    expect(api.sent.some((r) => r.method === 'DELETE')).toBe(false)
  })

  it('a failed load uses the fallback only for something that is not an error', async () => {
    openAdmin({ 'GET /api/admin/users': () => Promise.reject('сеть') })
    await screen.findByText('не удалось загрузить пользователей')
    expect(screen.getByText('Пользователей нет.')).toBeTruthy()
  })
})

describe('FoldersTab', () => {
  async function openFolders(routes: Record<string, Handler>) {
    const view = openAdmin({ 'GET /api/admin/users': ok(users), ...routes })
    await screen.findByText('ivan')
    fireEvent.click(tab('Папки'))
    return view
  }

  it('shows the form and the table, empty text until the list arrives', async () => {
    const list = gate()
    const { container } = await openFolders({ 'GET /api/admin/folders': list.handler })
    expect(screen.getByText('Папок нет.').className).toBe('muted')
    const name = input('Название папки')
    expect([name.type, name.placeholder, name.required]).toEqual(['text', 'Отдел продаж', true])
    const table = container.querySelector('table.files-table')!
    const heads = [...table.querySelectorAll('th')]
    expect(heads.map((th) => th.textContent)).toEqual(['ID', 'Название', 'Префикс в S3', ''])
    expect(screen.getByRole('columnheader', { name: 'Действия' })).toBe(heads[3])
    await waitFor(() => expect(list.pending).toBe(1))
    list.open(json(200, folders))
    await screen.findByText('folder-4fa01c')
    expect(cells(table)).toEqual([
      ['5', 'Отдел продаж', 'folder-4fa01c', 'Удалить'],
      ['6', 'My Docs', 'my-docs-0b1c2d', 'Удалить'],
    ])
    expect([...table.querySelectorAll('tbody tr')[0].children].map((c) => c.className)).toEqual(['', 'file-name', 'muted', 'file-actions'])
    expect(screen.queryByText('Папок нет.')).toBeNull()
  })

  it('creates a folder with the name as typed and reloads; a refusal keeps the name', async () => {
    const { api } = await openFolders({
      'GET /api/admin/folders': seq(ok([]), ok(folders)),
      'POST /api/admin/folders': seq(fail(400, 'название: от 1 до 100 символов'), () => json(201, folders[0])),
    })
    await screen.findByText('Папок нет.')
    fireEvent.change(input('Название папки'), { target: { value: '  ' } })
    fireEvent.submit(button('Создать'))
    await screen.findByText('название: от 1 до 100 символов')
    expect(input('Название папки').value).toBe('  ')
    fireEvent.change(input('Название папки'), { target: { value: ' Отдел продаж ' } })
    fireEvent.submit(button('Создать'))
    await screen.findByText('folder-4fa01c')
    expect(input('Название папки').value).toBe('')
    expect(screen.queryByText('название: от 1 до 100 символов')).toBeNull()
    expect(api.sent.filter((r) => r.method === 'POST').map((r) => r.body)).toEqual(['{"name":"  "}', '{"name":" Отдел продаж "}'])
  })

  it('asks before deleting and shows "папка не пуста"', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(true)
    const { api } = await openFolders({ 'GET /api/admin/folders': ok(folders), 'DELETE /api/admin/folders/6': fail(409, 'папка не пуста') })
    await screen.findByText('My Docs')
    fireEvent.click(screen.getAllByRole('button', { name: /^Удалить / })[1])
    expect(confirm).toHaveBeenCalledWith('Удалить папку «My Docs»?')
    await screen.findByText('папка не пуста')
    expect(screen.getByText('My Docs')).toBeTruthy()
    expect(api.lines().filter((l) => l === 'GET /api/admin/folders').length).toBe(1)
  })
})

describe('PermissionsTab', () => {
  async function openRights(routes: Record<string, Handler>) {
    const view = openAdmin({ 'GET /api/admin/users': ok(users), ...routes })
    await screen.findByText('ivan')
    fireEvent.click(tab('Права'))
    return view
  }
  const folderSelect = () => screen.getByLabelText('Папка') as HTMLSelectElement
  const levelOf = (container: HTMLElement, username: string) => {
    const row = [...container.querySelectorAll('tbody tr')].find((tr) => tr.firstElementChild?.textContent === username)!
    return row.querySelector('select') as HTMLSelectElement
  }

  it('with no folders: an empty select and the hint', async () => {
    const list = gate()
    const { container } = await openRights({ 'GET /api/admin/folders': list.handler })
    expect(screen.getByText('Сначала создайте папку.').className).toBe('muted')
    await waitFor(() => expect(list.pending).toBe(1))
    list.open(json(200, []))
    await act(async () => {})
    expect(folderSelect().options.length).toBe(0)
    expect(screen.getByText('Сначала создайте папку.')).toBeTruthy()
    expect(container.querySelector('table')).toBeNull()
  })

  it('selects the first folder and lists every account with a level select', async () => {
    const { container, api } = await openRights({ 'GET /api/admin/folders': ok(folders), 'GET /api/admin/folders/5/permissions': ok(rows5) })
    await screen.findByText('Уровень доступа')
    await waitFor(() => expect(container.querySelectorAll('tbody tr').length).toBe(2))
    expect([...folderSelect().options].map((o) => [o.value, o.textContent])).toEqual([
      ['5', 'Отдел продаж'],
      ['6', 'My Docs'],
    ])
    expect(folderSelect().value).toBe('5')
    expect(container.querySelector('.admin-form > label.field > span')?.textContent).toBe('Папка')
    expect([...container.querySelectorAll('th')].map((th) => th.textContent)).toEqual(['Пользователь', 'Уровень доступа'])
    const ivan = levelOf(container, 'ivan')
    expect([...ivan.options].map((o) => [o.value, o.textContent])).toEqual([
      ['0', 'Нет доступа'],
      ['1', 'Просмотр'],
      ['2', 'Загрузка'],
      ['3', 'Полный доступ'],
    ])
    expect([levelOf(container, 'admin').value, ivan.value]).toEqual(['0', '2'])
    expect(container.querySelector('tbody td')?.className).toBe('file-name')
    expect(api.lines().slice(-2)).toEqual(['GET /api/admin/folders', 'GET /api/admin/folders/5/permissions'])
  })

  it('keeps the old rows until the new folder answers, and drops rows of a folder no longer selected', async () => {
    const six = gate()
    const seven = gate()
    const { container } = await openRights({
      'GET /api/admin/folders': ok([...folders, { id: 7, name: 'Седьмая', prefix: 'p', createdAt: '' }]),
      'GET /api/admin/folders/5/permissions': ok(rows5),
      'GET /api/admin/folders/6/permissions': six.handler,
      'GET /api/admin/folders/7/permissions': seven.handler,
    })
    await waitFor(() => expect(levelOf(container, 'ivan')?.value).toBe('2'))
    fireEvent.change(folderSelect(), { target: { value: '6' } })
    expect(levelOf(container, 'ivan').value).toBe('2')
    fireEvent.change(folderSelect(), { target: { value: '7' } })
    await waitFor(() => expect(six.pending + seven.pending).toBe(2))
    seven.open(json(200, [{ userId: 2, username: 'ivan', level: 1 }]))
    await waitFor(() => expect(levelOf(container, 'ivan').value).toBe('1'))
    six.open(json(200, [{ userId: 2, username: 'ivan', level: 3 }]))
    await act(async () => {})
    expect(levelOf(container, 'ivan').value).toBe('1')
    expect(folderSelect().value).toBe('7')
  })

  it('a level change sends integers, shows the stored level until the reload, then the new one', async () => {
    const put = gate()
    const { container, api } = await openRights({
      'GET /api/admin/folders': ok(folders),
      'GET /api/admin/folders/5/permissions': seq(ok(rows5), ok([rows5[0], { ...rows5[1], level: 3 }])),
      'PUT /api/admin/folders/5/permissions': put.handler,
    })
    await waitFor(() => expect(levelOf(container, 'ivan')?.value).toBe('2'))
    fireEvent.change(levelOf(container, 'ivan'), { target: { value: '3' } })
    await waitFor(() => expect(put.pending).toBe(1))
    expect(levelOf(container, 'ivan').value).toBe('2')
    expect(api.sent.find((r) => r.method === 'PUT')?.body).toBe('{"userId":2,"level":3}')
    put.open(new Response(null, { status: 204 }))
    await waitFor(() => expect(levelOf(container, 'ivan').value).toBe('3'))
  })

  it('a refused level change shows the server text and the stored level', async () => {
    const { container } = await openRights({
      'GET /api/admin/folders': ok(folders),
      'GET /api/admin/folders/5/permissions': ok(rows5),
      'PUT /api/admin/folders/5/permissions': fail(404, 'пользователь не найден'),
    })
    await waitFor(() => expect(levelOf(container, 'ivan')?.value).toBe('2'))
    fireEvent.change(levelOf(container, 'ivan'), { target: { value: '0' } })
    await screen.findByText('пользователь не найден')
    expect(levelOf(container, 'ivan').value).toBe('2')
  })

  it('a failed row load keeps the alert when another folder is selected', async () => {
    const { container } = await openRights({
      'GET /api/admin/folders': ok(folders),
      'GET /api/admin/folders/5/permissions': fail(500, 'внутренняя ошибка'),
      'GET /api/admin/folders/6/permissions': ok(rows5),
    })
    await screen.findByText('внутренняя ошибка')
    expect(screen.getByText('Пользователей нет.').className).toBe('muted')
    fireEvent.change(folderSelect(), { target: { value: '6' } })
    await waitFor(() => expect(container.querySelectorAll('tbody tr').length).toBe(2))
    expect(screen.getByText('внутренняя ошибка')).toBeTruthy()
  })

  it('reopening the tab loads the folders again and selects the first', async () => {
    const { api } = await openRights({
      'GET /api/admin/folders': ok(folders),
      'GET /api/admin/folders/5/permissions': ok(rows5),
      'GET /api/admin/folders/6/permissions': ok(rows5),
    })
    await waitFor(() => expect(folderSelect().value).toBe('5'))
    fireEvent.change(folderSelect(), { target: { value: '6' } })
    fireEvent.click(tab('Папки'))
    await screen.findByText('folder-4fa01c')
    fireEvent.click(tab('Права'))
    await waitFor(() => expect(folderSelect().value).toBe('5'))
    expect(api.lines().filter((l) => l === 'GET /api/admin/folders').length).toBe(3)
  })
})
