import { cleanup, fireEvent, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { fail, fakeApi, fakeLocation, gate, json, ok, renderApp, worker } from '../test/fake-api'

afterEach(cleanup)
beforeEach(() => fakeLocation())

describe('FoldersPage', () => {
  it('shows the loading text, then one card per folder with its level badge', async () => {
    const list = gate()
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': list.handler })
    const { container } = renderApp('/')
    await screen.findByText('Мои папки')
    expect(screen.getByText('Загрузка…').className).toBe('muted')
    // The list is asked for once the page has mounted, which may come after its first paint.
    await waitFor(() => expect(list.pending).toBe(1))
    list.open(
      json(200, [
        { id: 3, name: 'Бухгалтерия', level: 1 },
        { id: 1, name: 'Договоры', level: 2 },
        { id: 9, name: 'Общая', level: 3 },
        { id: 5, name: 'Странная', level: 7 },
      ]),
    )
    await screen.findByText('Бухгалтерия')
    expect(screen.queryByText('Загрузка…')).toBeNull()
    const cards = [...container.querySelectorAll('.folders-grid > a')]
    expect(
      cards.map((a) => [a.className, a.getAttribute('href'), a.querySelector('.folder-name')?.textContent, a.querySelector('.badge')?.className, a.querySelector('.badge')?.textContent]),
    ).toEqual([
      ['card folder-card', '/folders/3', 'Бухгалтерия', 'badge badge-1', 'Просмотр'],
      ['card folder-card', '/folders/1', 'Договоры', 'badge badge-2', 'Загрузка'],
      ['card folder-card', '/folders/9', 'Общая', 'badge badge-3', 'Полный доступ'],
      ['card folder-card', '/folders/5', 'Странная', 'badge badge-7', 'Нет доступа'],
    ])
    expect(container.querySelector('main h1.page-title')?.textContent).toBe('Мои папки')
  })

  it('says so when no folder is granted', async () => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': ok([]) })
    const { container } = renderApp('/')
    const text = await screen.findByText('Вам ещё не выдан доступ ни к одной папке.')
    expect(text.className).toBe('muted')
    expect(container.querySelector('.folders-grid')?.children.length).toBe(0)
  })

  it.each([
    [fail(500, 'внутренняя ошибка'), 'внутренняя ошибка'],
    [() => new Response('oops', { status: 502 }), 'Ошибка 502'],
  ])('shows a failure in the alert, without loading text or cards', async (handler, text) => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': handler })
    const { container } = renderApp('/')
    expect((await screen.findByText(text)).className).toBe('alert')
    expect(screen.queryByText('Загрузка…')).toBeNull()
    expect(container.querySelectorAll('.folder-card').length).toBe(0)
  })

  it('a card opens the folder client-side', async () => {
    fakeApi({
      'GET /api/me': ok(worker),
      'GET /api/folders': ok([
        { id: 4, name: 'Другая', level: 1 },
        { id: 7, name: 'Отчёты', level: 1 },
      ]),
      'GET /api/folders/7/files': ok([]),
    })
    renderApp('/')
    fireEvent.click(await screen.findByText('Отчёты'))
    await screen.findByText('В папке пока нет файлов.')
    expect(screen.getByRole('status').textContent).toBe('PUSH /folders/7')
  })
})
