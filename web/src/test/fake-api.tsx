// A stand-in for the server in screen tests: fetch is replaced by a table of
// routes ("METHOD /path", query string ignored) that answer with fresh
// Response objects, and every request is recorded.
import { render } from '@testing-library/react'
import type { ReactNode } from 'react'
import { MemoryRouter, useLocation, useNavigationType } from 'react-router'
import { vi } from 'vitest'
import App from '../App'
import { AuthProvider } from '../auth'

export type Handler = (req: Sent) => Response | Promise<Response>

export interface Sent {
  method: string
  url: string
  body: BodyInit | null | undefined
  headers: Headers
}

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } })
}

export const ok = (body: unknown): Handler => () => json(200, body)
export const fail = (status: number, error: string): Handler => () => json(status, { error })
export const noContent: Handler = () => new Response(null, { status: 204 })

/** Answers with each handler in turn; the last one repeats. */
export function seq(...handlers: Handler[]): Handler {
  let i = 0
  return (req) => handlers[Math.min(i++, handlers.length - 1)](req)
}

/** A handler whose answer waits until the test opens it. */
export function gate() {
  const waiting: ((r: Response) => void)[] = []
  const handler: Handler = () => new Promise<Response>((resolve) => waiting.push(resolve))
  return {
    handler,
    get pending() {
      return waiting.length
    },
    /** Answers the oldest waiting request. */
    open(res: Response) {
      const next = waiting.shift()
      if (!next) throw new Error('no request is waiting')
      next(res)
    },
  }
}

export function fakeApi(routes: Record<string, Handler>) {
  const sent: Sent[] = []
  const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
    const req: Sent = { method: init.method ?? 'GET', url, body: init.body, headers: new Headers(init.headers) }
    sent.push(req)
    const handler = routes[`${req.method} ${url.split('?')[0]}`]
    if (!handler) return new Response(`no route for ${req.method} ${url}`, { status: 599 })
    return handler(req)
  })
  vi.stubGlobal('fetch', fetchMock)
  return {
    routes,
    sent,
    /** Requests sent so far as "METHOD url". */
    lines: () => sent.map((r) => `${r.method} ${r.url}`),
  }
}

/** Keeps full page loads (the 401 rule) inside the test. */
export function fakeLocation(pathname = '/') {
  const loc = { pathname, href: `http://localhost${pathname}` }
  vi.stubGlobal('location', loc)
  return loc
}

export const admin = { id: 1, username: 'admin', role: 'admin' }
export const worker = { id: 2, username: 'ivan', role: 'user' }

function Where() {
  const { pathname } = useLocation()
  return <output>{`${useNavigationType()} ${pathname}`}</output>
}

/** The whole application at a path, with the router's place shown in an <output>. */
export function renderApp(path: string, extra?: ReactNode) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <AuthProvider>
        <App />
        <Where />
        {extra}
      </AuthProvider>
    </MemoryRouter>,
  )
}
