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

  if (res.status === 401 && url !== api.login && window.location.pathname !== '/login') {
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

// ---------------------------------------------------------------------------
// The API's resources: the records it answers with and their addresses.

/** Permission levels on a folder; each includes the ones below it. */
export const LevelNone = 0
/** List and download. */
export const LevelView = 1
/** Also upload. */
export const LevelUpload = 2
/** Also delete. */
export const LevelFull = 3

/** The signed-in account as /api/me and /api/login return it. */
export interface CurrentUser {
  id: number
  username: string
  /** "admin" or "user". */
  role: string
}

/** A folder the signed-in user may open, with the user's level there. */
export interface FolderItem {
  id: number
  name: string
  level: number
}

/** A file inside a folder. */
export interface FileItem {
  name: string
  size: number
  /** RFC 3339. */
  lastModified: string
}

/** An account as the administration lists it. */
export interface AdminUser {
  id: number
  username: string
  /** "admin" or "user". */
  role: string
  /** RFC 3339. */
  createdAt: string
}

/** A folder as the administration lists it. */
export interface AdminFolder {
  id: number
  name: string
  /** The folder's key prefix in the bucket. */
  prefix: string
  createdAt: string
}

/** One account's level on one folder; 0 when it has none. */
export interface PermissionRow {
  userId: number
  username: string
  level: number
}

/** A file name as a query: every byte outside A–Z a–z 0–9 - _ . ! ~ * ' ( ) percent-encoded. */
function nameQuery(name: string): string {
  return `name=${encodeURIComponent(name)}`
}

export const api = {
  login: '/api/login',
  logout: '/api/logout',
  me: '/api/me',
  folders: '/api/folders',
  files: (folderId: number) => `/api/folders/${folderId}/files`,
  upload: (folderId: number) => `/api/folders/${folderId}/files/upload`,
  file: (folderId: number, name: string) => `/api/folders/${folderId}/files?${nameQuery(name)}`,
  download: (folderId: number, name: string) => `/api/folders/${folderId}/files/download?${nameQuery(name)}`,
  adminUsers: '/api/admin/users',
  adminUser: (id: number) => `/api/admin/users/${id}`,
  adminFolders: '/api/admin/folders',
  adminFolder: (id: number) => `/api/admin/folders/${id}`,
  permissions: (folderId: number) => `/api/admin/folders/${folderId}/permissions`,
} as const
