import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { useAuth } from './auth'
import { admin, fail, fakeApi, fakeLocation, gate, json, noContent, ok, renderApp, seq, worker } from './test/fake-api'

afterEach(cleanup)

const where = () => screen.getByRole('status').textContent

describe('route table', () => {
  beforeEach(() => fakeLocation())

  it.each([
    ['/', 'POP /'],
    ['/login', 'REPLACE /'],
    ['/folders/7', 'POP /folders/7'],
    ['/admin', 'POP /admin'],
    ['/folders', 'REPLACE /'],
    ['/folders/7/x', 'REPLACE /'],
    ['/admin/users', 'REPLACE /'],
    ['/nothing', 'REPLACE /'],
  ])('signed in, %s ends at %s', async (path, end) => {
    fakeApi({ 'GET /api/me': ok(admin) })
    renderApp(path)
    await screen.findByText('admin')
    expect(where()).toBe(end)
  })

  it.each(['/', '/folders/7', '/admin'])('signed out (server fault) on %s, the guard moves to /login', async (path) => {
    const api = fakeApi({ 'GET /api/me': fail(500, 'внутренняя ошибка') })
    renderApp(path)
    await waitFor(() => expect(where()).toBe('REPLACE /login'))
    expect(screen.getByRole('button', { name: 'Войти' })).toBeTruthy()
    expect(api.lines()).toEqual(['GET /api/me'])
  })

  it('a 401 from the start-up check reloads the window at /login', async () => {
    const loc = fakeLocation('/folders/3')
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход') })
    renderApp('/folders/3')
    await waitFor(() => expect(loc.href).toBe('/login'))
  })

  it('on /login a 401 from the start-up check only leaves the form', async () => {
    const loc = fakeLocation('/login')
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход') })
    renderApp('/login')
    await waitFor(() => expect((screen.getByRole('button', { name: 'Войти' }) as HTMLButtonElement).disabled).toBe(false))
    await act(async () => {})
    expect(loc.href).toBe('http://localhost/login')
    expect(where()).toBe('POP /login')
  })
})

describe('AuthGuard and AppLayout', () => {
  beforeEach(() => fakeLocation())

  it('shows only the loading text until /api/me answers', async () => {
    const me = gate()
    fakeApi({ 'GET /api/me': me.handler, 'GET /api/folders': ok([]) })
    const { container } = renderApp('/')
    const loading = screen.getByText('Загрузка…')
    expect(loading.className).toBe('page-loading')
    expect(container.querySelector('header')).toBeNull()
    await waitFor(() => expect(me.pending).toBe(1))
    me.open(json(200, worker))
    await screen.findByText('ivan')
    expect(container.querySelector('.page-loading')).toBeNull()
  })

  it.each([
    [admin, true],
    [worker, false],
  ])('header for %o: brand, admin link only for admins, name, sign-out', async (user, adminLink) => {
    fakeApi({ 'GET /api/me': ok(user), 'GET /api/folders': ok([]) })
    const { container } = renderApp('/')
    await screen.findByText(user.username)
    const header = container.querySelector('header.header')!
    const brand = header.querySelector('a.brand')!
    expect(brand.textContent).toBe('Ларец')
    expect(brand.getAttribute('href')).toBe('/')
    const right = header.querySelector('.header-right')!
    expect([...right.children].map((e) => `${e.tagName} ${e.className} ${e.textContent}`)).toEqual([
      ...(adminLink ? ['A btn btn-ghost Админка'] : []),
      `SPAN username ${user.username}`,
      'BUTTON btn btn-ghost Выйти',
    ])
    expect(container.querySelector('.app > main.content h1')?.textContent).toBe('Мои папки')
  })

  it('the brand and "Админка" move client-side', async () => {
    const api = fakeApi({ 'GET /api/me': ok(admin), 'GET /api/folders': ok([]), 'GET /api/admin/users': ok([]) })
    renderApp('/')
    fireEvent.click(await screen.findByRole('link', { name: 'Админка' }))
    await screen.findByRole('heading', { name: 'Админка' })
    expect(where()).toBe('PUSH /admin')
    fireEvent.click(screen.getByRole('link', { name: 'Ларец' }))
    await screen.findByRole('heading', { name: 'Мои папки' })
    expect(where()).toBe('PUSH /')
    expect(api.lines().filter((l) => l === 'GET /api/me')).toEqual(['GET /api/me'])
  })

  it('"Выйти" signs out and replaces the entry with /login', async () => {
    const api = fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': ok([]), 'POST /api/logout': noContent })
    renderApp('/')
    fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }))
    await screen.findByRole('button', { name: 'Войти' })
    expect(where()).toBe('REPLACE /login')
    // The folder list of the page signed out from may still be asked for
    // after the sign-out; the one write is the sign-out itself.
    expect(api.sent.filter((r) => r.method !== 'GET')).toMatchObject([
      { method: 'POST', url: '/api/logout', body: undefined },
    ])
  })

  it('a failed sign-out changes nothing', async () => {
    fakeApi({ 'GET /api/me': ok(worker), 'GET /api/folders': ok([]), 'POST /api/logout': fail(500, 'внутренняя ошибка') })
    const { container } = renderApp('/')
    fireEvent.click(await screen.findByRole('button', { name: 'Выйти' }))
    await act(async () => {})
    expect(where()).toBe('POP /')
    expect(screen.getByText('ivan')).toBeTruthy()
    expect(container.querySelector('.alert')).toBeNull()
  })
})

describe('useAuth', () => {
  it('fails outside AuthProvider', () => {
    function Probe() {
      useAuth()
      return null
    }
    const quiet = console.error
    console.error = () => {}
    try {
      expect(() => render(<Probe />)).toThrow(new Error('useAuth использован вне AuthProvider'))
    } finally {
      console.error = quiet
    }
  })
})

describe('LoginPage', () => {
  beforeEach(() => fakeLocation('/login'))

  function fill(username: string, password: string) {
    fireEvent.change(screen.getByLabelText('Логин'), { target: { value: username } })
    fireEvent.change(screen.getByLabelText('Пароль'), { target: { value: password } })
  }

  it('shows the form with focus on the login field and both fields required', async () => {
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход') })
    const { container } = renderApp('/login')
    const form = container.querySelector('.login-page > form.card.login-card')!
    expect([...form.children].map((e) => `${e.tagName}.${e.className}`)).toEqual([
      'H1.login-title',
      'P.login-subtitle',
      'LABEL.field',
      'LABEL.field',
      'BUTTON.btn btn-primary',
    ])
    expect(form.querySelector('h1')!.textContent).toBe('Ларец')
    expect(form.querySelector('p')!.textContent).toBe('Войдите, чтобы получить доступ к файлам')
    const login = screen.getByLabelText('Логин') as HTMLInputElement
    const password = screen.getByLabelText('Пароль') as HTMLInputElement
    expect(document.activeElement).toBe(login)
    expect([login.type, login.required, password.type, password.required]).toEqual(['text', true, 'password', true])
    expect([...form.querySelectorAll('label > span')].map((s) => s.textContent)).toEqual(['Логин', 'Пароль'])
  })

  it('signs in with the values as typed, shows "Входим…" meanwhile, then lands on /', async () => {
    const answer = gate()
    const api = fakeApi({ 'GET /api/me': fail(401, 'требуется вход'), 'POST /api/login': answer.handler, 'GET /api/folders': ok([]) })
    renderApp('/login')
    fill(' ivan ', 'pa ss')
    fireEvent.submit(screen.getByRole('button', { name: 'Войти' }))
    const busy = await screen.findByRole('button', { name: 'Входим…' })
    expect((busy as HTMLButtonElement).disabled).toBe(true)
    const sent = api.sent.find((r) => r.url === '/api/login')!
    expect(JSON.parse(sent.body as string)).toEqual({ username: ' ivan ', password: 'pa ss' })
    expect(sent.headers.get('content-type')).toBe('application/json')
    answer.open(json(200, worker))
    await screen.findByText('Мои папки')
    expect(where()).toBe('REPLACE /')
  })

  it.each([
    ['the server text of a 401, without a reload', fail(401, 'неверный логин или пароль'), 'неверный логин или пароль'],
    ['"Ошибка 502" for a body that is not JSON', () => new Response('<html>bad gateway</html>', { status: 502 }), 'Ошибка 502'],
  ])('a failed sign-in shows %s and keeps the values', async (_name, handler, text) => {
    const loc = fakeLocation('/login')
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход'), 'POST /api/login': handler })
    const { container } = renderApp('/login')
    fill('ivan', 'wrong-password')
    fireEvent.submit(screen.getByRole('button', { name: 'Войти' }))
    const alert = await screen.findByText(text)
    expect(alert.className).toBe('alert')
    expect(container.querySelector('.login-subtitle + .alert')).toBe(alert)
    expect((screen.getByLabelText('Логин') as HTMLInputElement).value).toBe('ivan')
    expect((screen.getByLabelText('Пароль') as HTMLInputElement).value).toBe('wrong-password')
    expect((screen.getByRole('button', { name: 'Войти' }) as HTMLButtonElement).disabled).toBe(false)
    expect(loc.href).toBe('http://localhost/login')
    expect(where()).toBe('POP /login')
  })

  it('a new attempt clears the old alert', async () => {
    const login = gate()
    fakeApi({ 'GET /api/me': fail(401, 'требуется вход'), 'POST /api/login': seq(fail(401, 'неверный логин или пароль'), login.handler) })
    const { container } = renderApp('/login')
    fill('ivan', 'x')
    fireEvent.submit(screen.getByRole('button', { name: 'Войти' }))
    await screen.findByText('неверный логин или пароль')
    fireEvent.submit(screen.getByRole('button', { name: 'Войти' }))
    await screen.findByRole('button', { name: 'Входим…' })
    expect(container.querySelector('.alert')).toBeNull()
  })
})
