// What the screens add for keyboards and screen readers: the upload control
// works from the keyboard, alerts are announced, the administration tabs are
// a tab list driven by the arrows, every row's controls name the item they act
// on, the actions columns have headings that are read but not shown, and a
// load in progress marks its region busy and is announced politely.
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { admin, fail, fakeApi, fakeLocation, gate, json, noContent, ok, renderApp, seq, worker } from './test/fake-api'

afterEach(cleanup)
beforeEach(() => fakeLocation())

const files = [
  { name: 'report.pdf', size: 1536, lastModified: '2025-03-01T09:30:00Z' },
  { name: 'a «b».txt', size: 10, lastModified: '2025-03-02T10:00:00Z' },
]
const names = (role: string) => screen.queryAllByRole(role).map((e) => e.getAttribute('aria-label') ?? e.textContent)

describe('the upload control from the keyboard', () => {
  async function open() {
    const upload = gate()
    fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders/7/files': ok(files),
      'GET /api/folders': ok([{ id: 7, name: 'Отчёты', level: 2 }]),
      'POST /api/folders/7/files/upload': upload.handler,
    })
    renderApp('/folders/7')
    const control = (await screen.findByText('Загрузить файл')).closest('label') as HTMLLabelElement
    const input = control.querySelector('input') as HTMLInputElement
    const click = vi.spyOn(input, 'click')
    return { control, input, click, upload }
  }

  it('is in the tab order, and Enter or Space opens the chooser; other keys do not', async () => {
    const { control, click } = await open()
    expect(control.getAttribute('role')).toBe('button')
    expect(control.tabIndex).toBe(0)
    expect(control.getAttribute('aria-disabled')).toBe('false')
    for (const [key, opens] of [
      ['Enter', 1],
      [' ', 1],
      ['a', 0],
      ['Tab', 0],
    ] as const) {
      click.mockClear()
      const notPrevented = fireEvent.keyDown(control, { key })
      expect([key, click.mock.calls.length, notPrevented]).toEqual([key, opens, opens === 0])
    }
  })

  it('does nothing while an upload runs', async () => {
    const { control, input, click, upload } = await open()
    Object.defineProperty(input, 'files', { value: [new File(['x'], 'x.txt')], configurable: true })
    fireEvent.change(input)
    await waitFor(() => expect(upload.pending).toBe(1))
    expect(control.getAttribute('aria-disabled')).toBe('true')
    click.mockClear()
    fireEvent.keyDown(control, { key: 'Enter' })
    expect(click).not.toHaveBeenCalled()
  })
})

describe('names for screen readers', () => {
  it('file rows name their file in the download link and the delete button', async () => {
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/folders/7/files': ok(files), 'GET /api/folders': ok([{ id: 7, name: 'Отчёты', level: 3 }]) })
    renderApp('/folders/7')
    await screen.findByText('report.pdf')
    await waitFor(() => expect(screen.queryAllByRole('button', { name: /^Удалить/ }).length).toBe(2))
    expect(screen.getAllByRole('link', { name: /^Скачать/ }).map((a) => a.getAttribute('aria-label'))).toEqual([
      'Скачать файл «report.pdf»',
      'Скачать файл «a «b».txt»',
    ])
    expect(screen.getAllByRole('button', { name: /^Удалить/ }).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Удалить файл «report.pdf»',
      'Удалить файл «a «b».txt»',
    ])
    // The visible text stays as it was.
    expect(screen.getAllByRole('button', { name: /^Удалить/ }).map((b) => b.textContent)).toEqual(['Удалить', 'Удалить'])
  })

  it.each([
    ['Пользователи', 'ivan', 'Удалить пользователя «ivan»'],
    ['Папки', 'Отдел продаж', 'Удалить папку «Отдел продаж»'],
  ])('the %s tab names each row in its delete button', async (tabName, item, label) => {
    fakeApi({
      'GET /api/me': ok(admin),
      'GET /api/admin/users': ok([{ id: 2, username: 'ivan', role: 'user', createdAt: '2025-03-02T08:00:00Z' }]),
      'GET /api/admin/folders': ok([{ id: 5, name: 'Отдел продаж', prefix: 'p', createdAt: '' }]),
    })
    renderApp('/admin')
    fireEvent.click(await screen.findByRole('tab', { name: tabName }))
    await screen.findByText(item)
    expect(names('button').filter((n) => n?.startsWith('Удалить'))).toEqual([label])
  })

  it('each permission row names its user in the level select', async () => {
    fakeApi({
      'GET /api/me': ok(admin),
      'GET /api/admin/users': ok([]),
      'GET /api/admin/folders': ok([{ id: 5, name: 'Отдел продаж', prefix: 'p', createdAt: '' }]),
      'GET /api/admin/folders/5/permissions': ok([
        { userId: 1, username: 'admin', level: 3 },
        { userId: 2, username: 'ivan', level: 0 },
      ]),
    })
    renderApp('/admin')
    fireEvent.click(await screen.findByRole('tab', { name: 'Права' }))
    await screen.findByText('ivan')
    expect(screen.getAllByRole('combobox').map((s) => s.getAttribute('aria-label') ?? 'Папка')).toEqual([
      'Папка',
      'Уровень доступа пользователя «admin»',
      'Уровень доступа пользователя «ivan»',
    ])
  })
})

describe('column headings', () => {
  const admins = {
    'GET /api/me': ok(admin),
    'GET /api/admin/users': ok([{ id: 2, username: 'ivan', role: 'user', createdAt: '2025-03-02T08:00:00Z' }]),
    'GET /api/admin/folders': ok([{ id: 5, name: 'Отдел продаж', prefix: 'p', createdAt: '' }]),
  }
  it.each([
    ['the files of a folder', '/folders/7', null, 'report.pdf', ['Имя', 'Размер', 'Изменён', '']],
    ['the users', '/admin', 'Пользователи', 'ivan', ['ID', 'Логин', 'Роль', 'Создан', '']],
    ['the folders', '/admin', 'Папки', 'Отдел продаж', ['ID', 'Название', 'Префикс в S3', '']],
  ])('the actions column of %s has a heading that is read but not shown', async (_, path, tabName, item, headings) => {
    fakeApi({ ...admins, 'GET /api/folders/7/files': ok(files), 'GET /api/folders': ok([{ id: 7, name: 'Отчёты', level: 3 }]) })
    renderApp(path)
    if (tabName) fireEvent.click(await screen.findByRole('tab', { name: tabName }))
    await screen.findByText(item)
    const cells = screen.getAllByRole('columnheader')
    expect(cells.map((th) => th.textContent)).toEqual(headings)
    // The last heading is named for screen readers and holds nothing at all.
    const actions = screen.getByRole('columnheader', { name: 'Действия' })
    expect([actions === cells.at(-1), actions.textContent, actions.childNodes.length]).toEqual([true, '', 0])
  })

  it('the hidden text takes no room and paints nothing', () => {
    const style = document.createElement('style')
    style.textContent = readFileSync(join(import.meta.dirname, 'index.css'), 'utf8')
    document.head.append(style)
    const span = document.createElement('span')
    span.className = 'visually-hidden'
    document.body.append(span)
    try {
      const got = getComputedStyle(span)
      expect([got.position, got.width, got.height, got.overflow, got.clip, got.whiteSpace, got.margin, got.padding]).toEqual([
        'absolute',
        '1px',
        '1px',
        'hidden',
        'rect(0px, 0px, 0px, 0px)',
        'nowrap',
        '-1px',
        '0px',
      ])
    } finally {
      style.remove()
      span.remove()
    }
  })
})

describe('loading is announced', () => {
  const adminFolders = [{ id: 5, name: 'Отдел продаж', prefix: 'p', createdAt: '' }]
  const rows = [{ userId: 2, username: 'ivan', level: 1 }]
  const live = () => document.querySelectorAll('[aria-live="polite"]')
  const busy = (selector: string) => document.querySelector(selector)?.getAttribute('aria-busy') ?? null

  // Each screen: where it is, the request it waits for, what it shows once
  // answered, and the region that is busy meanwhile ('' for none yet).
  it.each([
    ['the folder list', '/', null, 'GET /api/folders', [{ id: 7, name: 'Отчёты', level: 1 }], 'Отчёты', '.folders-grid'],
    ['a folder', '/folders/7', null, 'GET /api/folders/7/files', files, 'report.pdf', ''],
    ['the users tab', '/admin', null, 'GET /api/admin/users', [{ id: 2, username: 'ivan', role: 'user', createdAt: '' }], 'ivan', 'table'],
    ['the folders tab', '/admin', 'Папки', 'GET /api/admin/folders', adminFolders, 'Отдел продаж', 'table'],
    ['the permissions tab', '/admin', 'Права', 'GET /api/admin/folders/5/permissions', rows, 'ivan', 'table'],
  ] as const)('%s: busy and "Загрузка…" in a polite live region until the answer, then neither', async (_, path, tabName, route, body, shows, region) => {
    const wait = gate()
    fakeApi({
      'GET /api/me': ok(admin),
      'GET /api/folders': ok([{ id: 7, name: 'Отчёты', level: 1 }]),
      'GET /api/admin/users': ok([]),
      'GET /api/admin/folders': ok(adminFolders),
      [route]: wait.handler,
    })
    renderApp(path)
    if (tabName) fireEvent.click(await screen.findByRole('tab', { name: tabName }))
    await waitFor(() => expect(wait.pending).toBe(1))
    expect([...live()].map((e) => e.textContent)).toEqual(['Загрузка…'])
    if (region) expect(busy(region)).toBe('true')
    wait.open(json(200, body))
    await screen.findByText(shows)
    expect([...live()].map((e) => e.textContent)).toEqual([''])
    if (region) expect(busy(region)).toBeNull()
  })

  it.each([
    ['/', 'GET /api/folders', '.folders-grid'],
    ['/admin', 'GET /api/admin/users', 'table'],
  ])('a failed load of %s ends the announcement and the busy mark', async (path, route, region) => {
    fakeApi({ 'GET /api/me': ok(admin), [route]: fail(500, 'внутренняя ошибка') })
    renderApp(path)
    await screen.findByRole('alert')
    expect([live()[0].textContent, busy(region)]).toEqual(['', null])
  })

  it('only the shown screens say "Загрузка…" to the eye; the administration says it to screen readers alone', async () => {
    const wait = gate()
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/folders': wait.handler, 'GET /api/admin/users': wait.handler })
    const { unmount } = renderApp('/')
    await waitFor(() => expect(wait.pending).toBe(1))
    expect([live()[0].className, live()[0].firstElementChild?.className]).toEqual(['', 'muted'])
    unmount()
    renderApp('/admin')
    await waitFor(() => expect(wait.pending).toBe(2))
    expect([live()[0].className, live()[0].textContent]).toEqual(['visually-hidden', 'Загрузка…'])
  })

  it('a table being reloaded is busy while it keeps showing its rows', async () => {
    const reload = gate()
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    fakeApi({
      'GET /api/me': ok(admin),
      'GET /api/folders/7/files': seq(ok(files), reload.handler),
      'GET /api/folders': ok([{ id: 7, name: 'Отчёты', level: 3 }]),
      'DELETE /api/folders/7/files': noContent,
    })
    renderApp('/folders/7')
    fireEvent.click((await screen.findAllByRole('button', { name: /^Удалить / }))[0])
    await waitFor(() => expect(reload.pending).toBe(1))
    expect([busy('table'), screen.getByText('report.pdf').tagName]).toEqual(['true', 'TD'])
    reload.open(json(200, files.slice(1)))
    await waitFor(() => expect(screen.queryByText('report.pdf')).toBeNull())
    expect(busy('table')).toBeNull()
  })

  it('the permissions of another folder: the old rows stay, busy, until the new ones arrive', async () => {
    const six = gate()
    fakeApi({
      'GET /api/me': ok(admin),
      'GET /api/admin/users': ok([]),
      'GET /api/admin/folders': ok([...adminFolders, { id: 6, name: 'My Docs', prefix: 'q', createdAt: '' }]),
      'GET /api/admin/folders/5/permissions': ok(rows),
      'GET /api/admin/folders/6/permissions': six.handler,
    })
    renderApp('/admin')
    fireEvent.click(await screen.findByRole('tab', { name: 'Права' }))
    await screen.findByText('ivan')
    expect([busy('table'), live()[0].textContent]).toEqual([null, ''])
    fireEvent.change(screen.getByLabelText('Папка'), { target: { value: '6' } })
    await waitFor(() => expect(six.pending).toBe(1))
    expect([busy('table'), live()[0].textContent, screen.getByText('ivan').tagName]).toEqual(['true', 'Загрузка…', 'TD'])
    six.open(json(200, [{ userId: 3, username: 'olga', level: 2 }]))
    await screen.findByText('olga')
    expect([busy('table'), live()[0].textContent]).toEqual([null, ''])
  })
})

describe('alerts and tabs', () => {
  it.each([
    ['/', { 'GET /api/folders': fail(500, 'внутренняя ошибка') }],
    ['/folders/7', { 'GET /api/folders/7/files': fail(403, 'недостаточно прав') }],
    ['/admin', { 'GET /api/admin/users': fail(500, 'внутренняя ошибка') }],
  ])('the alert of %s is announced', async (path, routes) => {
    fakeApi({ 'GET /api/me': ok(admin), ...routes })
    renderApp(path)
    const alert = await screen.findByRole('alert')
    expect(alert.className).toBe('alert')
  })

  it('the sign-in alert is announced', async () => {
    fakeLocation('/login')
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход'), 'POST /api/login': fail(401, 'неверный логин или пароль') })
    renderApp('/login')
    fireEvent.change(screen.getByLabelText('Логин'), { target: { value: 'a' } })
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: 'b' } })
    fireEvent.submit(screen.getByRole('button', { name: 'Войти' }))
    expect((await screen.findByRole('alert')).textContent).toBe('неверный логин или пароль')
  })

  it('the administration tabs are a tab list whose selected tab follows the active one', async () => {
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/admin/users': ok([]), 'GET /api/admin/folders': ok([]) })
    renderApp('/admin')
    const list = await screen.findByRole('tablist')
    expect(list.className).toBe('tabs')
    const selected = () => screen.getAllByRole('tab').map((t) => `${t.textContent}:${t.getAttribute('aria-selected')}`)
    expect(selected()).toEqual(['Пользователи:true', 'Папки:false', 'Права:false'])
    fireEvent.click(screen.getByRole('tab', { name: 'Права' }))
    await act(async () => {})
    expect(selected()).toEqual(['Пользователи:false', 'Папки:false', 'Права:true'])
  })
})

describe('the administration tab list', () => {
  async function open() {
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/admin/users': ok([]), 'GET /api/admin/folders': ok([]) })
    renderApp('/admin')
    await screen.findByRole('tablist')
    await act(async () => {})
  }
  // Each tab as "label tabindex", the selected one marked with "*".
  const tabs = () => screen.getAllByRole('tab').map((t) => `${t.textContent}${t.getAttribute('aria-selected') === 'true' ? '*' : ''} ${t.getAttribute('tabindex')}`)

  it.each(['Пользователи', 'Папки', 'Права'])('the %s tab and its panel name each other, and only it is in the tab order', async (label) => {
    await open()
    fireEvent.click(screen.getByRole('tab', { name: label }))
    await act(async () => {})
    const tab = screen.getByRole('tab', { name: label })
    const panel = screen.getByRole('tabpanel')
    expect(tab.id).not.toBe('')
    expect(tab.getAttribute('aria-controls')).toBe(panel.id)
    expect(panel.getAttribute('aria-labelledby')).toBe(tab.id)
    // The panel's accessible name is its tab's label.
    expect(screen.getByRole('tabpanel', { name: label })).toBe(panel)
    expect(tabs().filter((t) => t.endsWith(' 0'))).toEqual([`${label}* 0`])
    // Every tab controls a panel of its own.
    const controlled = screen.getAllByRole('tab').map((t) => t.getAttribute('aria-controls'))
    expect(new Set(controlled).size).toBe(3)
  })

  it('the arrows move round the tabs, Home and End go to the ends; focus and panel follow, other keys do nothing', async () => {
    await open()
    screen.getByRole('tab', { name: 'Пользователи' }).focus()
    const steps: [string, string][] = [
      ['ArrowRight', 'Папки'],
      ['ArrowRight', 'Права'],
      ['ArrowRight', 'Пользователи'],
      ['ArrowLeft', 'Права'],
      ['ArrowLeft', 'Папки'],
      ['Home', 'Пользователи'],
      ['End', 'Права'],
      ['ArrowDown', 'Права'],
      ['Enter', 'Права'],
      ['a', 'Права'],
    ]
    const handled = new Set(['ArrowRight', 'ArrowLeft', 'Home', 'End'])
    for (const [key, want] of steps) {
      const notPrevented = fireEvent.keyDown(document.activeElement!, { key })
      await act(async () => {})
      const focused = document.activeElement as HTMLElement
      expect([key, focused.getAttribute('role'), focused.textContent, screen.getByRole('tabpanel').getAttribute('aria-labelledby'), notPrevented]).toEqual([
        key,
        'tab',
        want,
        focused.id,
        !handled.has(key),
      ])
      expect(tabs()).toEqual(['Пользователи', 'Папки', 'Права'].map((l) => (l === want ? `${l}* 0` : `${l} -1`)))
    }
  })
})
