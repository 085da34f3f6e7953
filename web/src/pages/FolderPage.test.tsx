import { act, cleanup, fireEvent, screen, waitFor } from '@testing-library/react'
import { useNavigate } from 'react-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { admin, fail, fakeApi, fakeLocation, gate, json, noContent, ok, renderApp, seq, worker } from '../test/fake-api'

afterEach(cleanup)
beforeEach(() => fakeLocation())

const report = { name: 'report.pdf', size: 1536, lastModified: '2025-03-01T09:30:00Z' }
const notes = { name: 'notes.txt', size: 10, lastModified: '2025-03-02T10:00:00.5Z' }

function folders(level: number) {
  return ok([
    { id: 4, name: 'Другая', level: 1 },
    { id: 7, name: 'Отчёты', level },
  ])
}

function controls(container: HTMLElement) {
  return {
    upload: container.querySelector('.page-head label'),
    deletes: screen.queryAllByRole('button', { name: /^Удалить / }).length,
    downloads: screen.queryAllByRole('link', { name: /^Скачать / }).length,
  }
}

describe('FolderPage', () => {
  it.each([
    [1, { upload: false, deletes: 0, downloads: 2 }],
    [2, { upload: true, deletes: 0, downloads: 2 }],
    [3, { upload: true, deletes: 2, downloads: 2 }],
  ])('at level %i shows %o', async (level, want) => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([report, notes]), 'GET /api/folders': folders(level) })
    const { container } = renderApp('/folders/7')
    await screen.findByText('report.pdf')
    await act(async () => {})
    const got = controls(container)
    expect({ ...got, upload: got.upload !== null }).toEqual(want)
  })

  it('an administrator gets every action', async () => {
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/folders/7/files': ok([report]), 'GET /api/folders': folders(3) })
    const { container } = renderApp('/folders/7')
    await waitFor(() => expect(controls(container)).toMatchObject({ deletes: 1, downloads: 1 }))
    expect(controls(container).upload?.textContent).toBe('Загрузить файл')
  })

  it('shows the table in server order with sizes and local times', async () => {
    vi.stubEnv('TZ', 'Europe/Moscow')
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([report, notes]), 'GET /api/folders': folders(3) })
    const { container } = renderApp('/folders/7')
    await screen.findByText('report.pdf')
    const table = container.querySelector('table.files-table')!
    const heads = [...table.querySelectorAll('th')]
    expect(heads.map((th) => th.textContent)).toEqual(['Имя', 'Размер', 'Изменён', ''])
    expect(screen.getByRole('columnheader', { name: 'Действия' })).toBe(heads[3])
    expect([...table.querySelectorAll('tbody tr')].map((tr) => [...tr.children].slice(0, 3).map((td) => td.textContent))).toEqual([
      ['report.pdf', '1.5 КБ', '01.03.2025, 12:30:00'],
      ['notes.txt', '10 Б', '02.03.2025, 13:00:00'],
    ])
    expect(table.querySelector('tbody td')?.className).toBe('file-name')
    expect(table.querySelector('tbody td:last-child')?.className).toBe('file-actions')
    const head = container.querySelector('.page-head')!
    const back = head.firstElementChild!
    expect([back.tagName, back.className, back.getAttribute('href'), back.textContent]).toEqual(['A', 'btn btn-ghost', '/', '← Назад'])
    expect(container.querySelector('main h1')).toBeNull()
  })

  it('until the level is known, the listing shows without upload or delete', async () => {
    const list = gate()
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([report]), 'GET /api/folders': list.handler })
    const { container } = renderApp('/folders/7')
    await screen.findByText('report.pdf')
    expect(controls(container)).toEqual({ upload: null, deletes: 0, downloads: 1 })
    await waitFor(() => expect(list.pending).toBe(1))
    list.open(json(200, [{ id: 7, name: 'Отчёты', level: 3 }]))
    await screen.findByRole('button', { name: /^Удалить / })
  })

  it('empty folder: text and no table', async () => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([]), 'GET /api/folders': folders(3) })
    const { container } = renderApp('/folders/7')
    expect((await screen.findByText('В папке пока нет файлов.')).className).toBe('muted')
    expect(container.querySelector('table')).toBeNull()
  })

  it('a failed listing shows the server text below the back link and never asks for the level', async () => {
    const api = fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': fail(403, 'недостаточно прав'), 'GET /api/folders': folders(3) })
    const { container } = renderApp('/folders/7')
    const alert = await screen.findByText('недостаточно прав')
    expect(container.querySelector('.page-head + .alert')).toBe(alert)
    expect(screen.queryByText('Загрузка…')).toBeNull()
    expect(container.querySelector('table')).toBeNull()
    expect(container.querySelector('.page-head label')).toBeNull()
    expect(api.lines()).toEqual(['GET /api/me', 'GET /api/folders/7/files'])
  })

  it('a failed folder list keeps the listing, with level 0', async () => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([report]), 'GET /api/folders': () => new Response('x', { status: 500 }) })
    const { container } = renderApp('/folders/7')
    await screen.findByText('Ошибка 500')
    expect(screen.getByText('report.pdf')).toBeTruthy()
    expect(controls(container)).toEqual({ upload: null, deletes: 0, downloads: 1 })
  })

  it('a folder that is not in the list gives level 0', async () => {
    fakeApi({ 'GET /api/me': ok(admin), 'GET /api/folders/7/files': ok([report]), 'GET /api/folders': ok([{ id: 70, name: 'x', level: 3 }]) })
    const { container } = renderApp('/folders/7')
    await screen.findByText('report.pdf')
    await act(async () => {})
    expect(controls(container)).toEqual({ upload: null, deletes: 0, downloads: 1 })
  })

  it('drops the answers for a folder that was left', async () => {
    const seven = gate()
    fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders/7/files': seven.handler,
      'GET /api/folders/8/files': ok([notes]),
      'GET /api/folders': ok([{ id: 8, name: 'Восьмая', level: 1 }]),
    })
    let go: (path: string) => void = () => {}
    function Nav() {
      go = useNavigate()
      return null
    }
    renderApp('/folders/7', <Nav />)
    await waitFor(() => expect(seven.pending).toBe(1))
    act(() => go('/folders/8'))
    await screen.findByText('notes.txt')
    seven.open(json(200, [report]))
    await act(async () => {})
    expect(screen.queryByText('report.pdf')).toBeNull()
    expect(screen.getByText('notes.txt')).toBeTruthy()
  })

  it('a listing of another folder is not shown while the new one loads', async () => {
    const eight = gate()
    fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders/7/files': ok([report]),
      'GET /api/folders/8/files': eight.handler,
      'GET /api/folders': ok([]),
    })
    let go: (path: string) => void = () => {}
    function Nav() {
      go = useNavigate()
      return null
    }
    renderApp('/folders/7', <Nav />)
    await screen.findByText('report.pdf')
    act(() => go('/folders/8'))
    expect(screen.queryByText('report.pdf')).toBeNull()
    expect(screen.getByText('Загрузка…')).toBeTruthy()
  })

  it('nothing from the server is injected as HTML', async () => {
    const evil = '<img src=x onerror="window.hacked=1">'
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders/7/files': ok([{ ...report, name: evil }]), 'GET /api/folders': fail(500, '<b>жирный</b>') })
    const { container } = renderApp('/folders/7')
    await screen.findByText('<b>жирный</b>')
    expect(screen.getByText(evil).tagName).toBe('TD')
    expect(container.querySelector('img, b')).toBeNull()
  })
})

describe('file names in addresses', () => {
  const names = [
    ['a b.txt', 'a%20b.txt'],
    ['«отчёт».pdf', '%C2%AB%D0%BE%D1%82%D1%87%D1%91%D1%82%C2%BB.pdf'],
    ['a/b', 'a%2Fb'],
    ['#1 & 2+3 = 100%.txt', '%231%20%26%202%2B3%20%3D%20100%25.txt'],
    ["it's (ok) ~!*.-_", "it's%20(ok)%20~!*.-_"],
    ['a;b?c', 'a%3Bb%3Fc'],
  ]

  it.each(names)('%s goes to download and delete as %s', async (name, encoded) => {
    const api = fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders/7/files': ok([{ ...report, name }]),
      'GET /api/folders': folders(3),
      'DELETE /api/folders/7/files': noContent,
    })
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    renderApp('/folders/7')
    const link = await screen.findByRole('link', { name: /^Скачать / })
    expect(link.getAttribute('href')).toBe(`/api/folders/7/files/download?name=${encoded}`)
    expect(link.getAttribute('target')).toBeNull()
    expect(link.hasAttribute('download')).toBe(false)
    fireEvent.click(await screen.findByRole('button', { name: /^Удалить / }))
    expect(window.confirm).toHaveBeenCalledWith(`Удалить файл «${name}»?`)
    await waitFor(() => expect(api.lines()).toContain(`DELETE /api/folders/7/files?name=${encoded}`))
    expect(new URL(`http://x/?name=${encoded}`).searchParams.get('name')).toBe(name)
  })
})

describe('FolderPage changes', () => {
  function setup(extra: Record<string, Parameters<typeof fakeApi>[0][string]>) {
    return fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders/7/files': seq(ok([report]), ok([report, notes])),
      'GET /api/folders': folders(3),
      ...extra,
    })
  }

  // Chooses a file and records what the screen writes to the input's value.
  function choose(container: HTMLElement, file: File) {
    const input = container.querySelector('.page-head label input') as HTMLInputElement
    const written: string[] = []
    Object.defineProperty(input, 'files', { value: [file], configurable: true })
    Object.defineProperty(input, 'value', { get: () => 'C:\\fakepath\\x', set: (v: string) => written.push(v), configurable: true })
    fireEvent.change(input)
    return { input, written }
  }

  it('uploads the chosen file as the part "file", disabling the control meanwhile, then reloads', async () => {
    const upload = gate()
    const api = setup({ 'POST /api/folders/7/files/upload': upload.handler })
    const { container } = renderApp('/folders/7')
    await screen.findByText('Загрузить файл')
    const label = container.querySelector('.page-head label')!
    const input = label.querySelector('input')!
    expect([input.type, input.hidden, input.multiple, input.accept]).toEqual(['file', true, false, ''])
    expect(label.className).toBe('btn btn-primary')
    const { written } = choose(container, new File(['hello'], 'a b.txt', { type: 'text/plain' }))
    await waitFor(() => expect(upload.pending).toBe(1))
    expect(label.className).toBe('btn btn-primary btn-disabled')
    expect(label.textContent).toBe('Загружаем…')
    expect(input.disabled).toBe(true)
    const sent = api.sent.find((r) => r.method === 'POST')!
    expect(sent.headers.has('content-type')).toBe(false)
    const part = (sent.body as FormData).getAll('file')
    expect(part.length).toBe(1)
    expect((part[0] as File).name).toBe('a b.txt')
    expect([...(sent.body as FormData).keys()]).toEqual(['file'])
    upload.open(json(201, { name: 'a b.txt', size: 5, lastModified: '2025-03-02T10:00:00Z' }))
    await screen.findByText('notes.txt')
    expect(label.textContent).toBe('Загрузить файл')
    expect(input.disabled).toBe(false)
    expect(written).toEqual([''])
    expect(api.lines().filter((l) => l === 'GET /api/folders/7/files').length).toBe(2)
  })

  it('a failed upload shows the server text, empties the input and leaves the control usable', async () => {
    const api = setup({ 'POST /api/folders/7/files/upload': fail(400, 'недопустимое имя файла') })
    const { container } = renderApp('/folders/7')
    await screen.findByText('Загрузить файл')
    const { input, written } = choose(container, new File(['x'], 'x.txt'))
    await screen.findByText('недопустимое имя файла')
    expect(input.disabled).toBe(false)
    expect(written).toEqual([''])
    expect(screen.getByText('Загрузить файл')).toBeTruthy()
    expect(api.lines().filter((l) => l === 'GET /api/folders/7/files').length).toBe(1)
  })

  it('a change without a file does nothing', async () => {
    const api = setup({})
    const { container } = renderApp('/folders/7')
    await screen.findByText('Загрузить файл')
    const input = container.querySelector('.page-head label input') as HTMLInputElement
    fireEvent.change(input)
    await act(async () => {})
    expect(api.sent.some((r) => r.method === 'POST')).toBe(false)
  })

  it('cancelling the confirmation sends nothing', async () => {
    const api = setup({ 'DELETE /api/folders/7/files': noContent })
    vi.spyOn(window, 'confirm').mockReturnValue(false)
    renderApp('/folders/7')
    fireEvent.click(await screen.findByRole('button', { name: /^Удалить / }))
    expect(window.confirm).toHaveBeenCalledWith('Удалить файл «report.pdf»?')
    await act(async () => {})
    expect(api.sent.some((r) => r.method === 'DELETE')).toBe(false)
  })

  it('a confirmed deletion clears the old alert and reloads; a refused one shows the server text', async () => {
    setup({ 'DELETE /api/folders/7/files': seq(fail(403, 'недостаточно прав'), noContent) })
    vi.spyOn(window, 'confirm').mockReturnValue(true)
    const { container } = renderApp('/folders/7')
    fireEvent.click(await screen.findByRole('button', { name: /^Удалить / }))
    await screen.findByText('недостаточно прав')
    fireEvent.click(screen.getAllByRole('button', { name: /^Удалить / })[0])
    await screen.findByText('notes.txt')
    expect(container.querySelector('.alert')).toBeNull()
  })
})
