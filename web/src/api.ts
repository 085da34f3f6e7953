// The one way the application talks to the server's JSON API.

export class ApiError extends Error {
  status: number

  constructor(status: number, message: string) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

export interface ApiOptions {
  method?: string
  /** JSON text, or form data for an upload. */
  body?: string | FormData
  headers?: HeadersInit
}

/**
 * Sends a request to the API and returns the parsed JSON answer, or undefined
 * for 204. Throws ApiError for every answer outside 200–299; a 401 outside the
 * sign-in also sends the whole window to /login.
 */
export async function apiFetch<T = unknown>(url: string, options: ApiOptions = {}): Promise<T> {
  const headers = new Headers()
  // Form data gets no Content-Type here: the browser adds the multipart
  // boundary itself.
  if (typeof options.body === 'string') headers.set('Content-Type', 'application/json')
  new Headers(options.headers).forEach((value, name) => headers.set(name, value))

  const res = await fetch(url, { method: options.method, body: options.body, headers })

  if (res.status === 401 && url !== '/api/login' && window.location.pathname !== '/login') {
    window.location.href = '/login'
    throw new ApiError(401, 'требуется вход')
  }

  if (!res.ok) {
    let message = `Ошибка ${res.status}`
    try {
      const data: unknown = await res.json()
      if (isErrorEnvelope(data)) message = data.error
    } catch {
      // Not JSON: keep the status text.
    }
    throw new ApiError(res.status, message)
  }

  if (res.status === 204) return undefined as T
  return (await res.json()) as T
}

function isErrorEnvelope(data: unknown): data is { error: string } {
  return typeof data === 'object' && data !== null && typeof (data as { error?: unknown }).error === 'string'
}
