import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, apiFetch, type ApiOptions } from './api'

let fetchMock: ReturnType<typeof vi.fn>
let loc: { pathname: string; href: string }

function answer(res: Response) {
  fetchMock.mockResolvedValue(res)
}

function json(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

beforeEach(() => {
  fetchMock = vi.fn()
  vi.stubGlobal('fetch', fetchMock)
  loc = { pathname: '/', href: 'http://localhost/' }
  vi.stubGlobal('location', loc)
})

afterEach(() => {
  vi.unstubAllGlobals()
})

async function failure(url: string, res: Response): Promise<ApiError> {
  answer(res)
  const err = await apiFetch(url).then(
    () => expect.fail('expected a rejection'),
    (e: unknown) => e,
  )
  expect(err).toBeInstanceOf(ApiError)
  return err as ApiError
}

describe('apiFetch error answers', () => {
  it.each([
    ['non-JSON body', new Response('<html>Bad Gateway</html>', { status: 502 }), 502, 'Ошибка 502'],
    ['empty body', new Response(null, { status: 404 }), 404, 'Ошибка 404'],
    ['error member is a number', json(500, { error: 5 }), 500, 'Ошибка 500'],
    ['error member missing', json(400, { message: 'x' }), 400, 'Ошибка 400'],
    ['JSON null', json(409, null), 409, 'Ошибка 409'],
    ['JSON text, not an object', json(400, 'плохо'), 400, 'Ошибка 400'],
    ['error envelope', json(403, { error: 'нет доступа' }), 403, 'нет доступа'],
    ['empty error text', json(409, { error: '' }), 409, ''],
  ])('%s', async (_name, res, status, message) => {
    const err = await failure('/api/folders', res)
    expect(err.status).toBe(status)
    expect(err.message).toBe(message)
    expect(loc.href).toBe('http://localhost/')
  })
})

describe('apiFetch 401', () => {
  it.each([
    ['/api/me', '/'],
    ['/api/folders/3', '/folders/3'],
    ['/api/login/', '/'],
    ['/api/me', '/login/'],
    ['/api/me', '/admin'],
  ])('%s from %s sends the window to /login', async (url, path) => {
    loc.pathname = path
    const err = await failure(url, json(401, { error: 'не авторизован' }))
    expect(err.status).toBe(401)
    expect(err.message).toBe('требуется вход')
    expect(loc.href).toBe('/login')
  })

  it.each([
    ['/api/login', '/'],
    ['/api/login', '/login'],
    ['/api/me', '/login'],
  ])('%s from %s stays and reports the server text', async (url, path) => {
    loc.pathname = path
    const err = await failure(url, json(401, { error: 'неверный логин или пароль' }))
    expect(err.status).toBe(401)
    expect(err.message).toBe('неверный логин или пароль')
    expect(loc.href).toBe('http://localhost/')
  })
})

describe('apiFetch success answers', () => {
  it('returns undefined for 204 without reading the body', async () => {
    const res = new Response(null, { status: 204 })
    answer(res)
    await expect(apiFetch('/api/logout', { method: 'POST' })).resolves.toBeUndefined()
    expect(res.bodyUsed).toBe(false)
  })

  it.each([
    [200, { id: 1, username: 'анна', role: 'admin' }],
    [201, { key: 'a b.txt' }],
    [200, []],
  ])('%i returns the parsed body', async (status, body) => {
    answer(json(status, body))
    await expect(apiFetch('/api/x')).resolves.toEqual(body)
  })

  it('rejects a success answer that is not JSON with the parse error', async () => {
    answer(new Response('<!doctype html>', { status: 200 }))
    const err = await apiFetch('/api/me').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(SyntaxError)
    expect(err).not.toBeInstanceOf(ApiError)
  })
})

describe('apiFetch request', () => {
  const form = new FormData()
  form.append('file', new Blob(['x']), 'x.txt')

  it.each<[string, ApiOptions, Record<string, string>]>([
    ['no body', {}, {}],
    ['JSON text body', { method: 'POST', body: '{"a":1}' }, { 'content-type': 'application/json' }],
    ['form data body', { method: 'POST', body: form }, {}],
    ['caller header wins', { method: 'PUT', body: '{}', headers: { 'content-type': 'text/plain' } }, { 'content-type': 'text/plain' }],
    ['caller headers kept', { body: 'null', headers: [['X-Trace', '7']] }, { 'content-type': 'application/json', 'x-trace': '7' }],
    ['caller header without body', { headers: { Accept: 'text/csv' } }, { accept: 'text/csv' }],
  ])('%s', async (_name, options, headers) => {
    answer(json(200, {}))
    await apiFetch('/api/things', options)
    expect(fetchMock).toHaveBeenCalledTimes(1)
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit]
    expect(url).toBe('/api/things')
    expect(init.method).toBe(options.method)
    expect(init.body).toBe(options.body)
    expect(init.credentials).toBeUndefined()
    expect(Object.fromEntries(new Headers(init.headers))).toEqual(headers)
  })
})
