import { useCallback, useEffect, useRef, useState } from 'react'
import { apiFetch } from './api'

export interface Resource<T> {
  /** The answer for the current address; null until it has arrived (see keepPrevious). */
  data: T | null
  /**
   * True while a load of the current address has not answered yet: the first
   * one, the one after the address changed, and a reload.
   */
  loading: boolean
  /**
   * Asks the address of this render again and stores the answer under the
   * same rule as the first load. Rejects on failure, for the caller's alert.
   */
  reload: () => Promise<void>
}

export interface ResourceOptions {
  /** Called with the failure of a load that is still wanted (not of reload). */
  onError: (err: unknown) => void
  /** Keep showing the previous address's data until the new one has answered. */
  keepPrevious?: boolean
}

/**
 * A resource of the API that a screen shows: loaded when the screen opens and
 * whenever `url` changes (null: nothing to load). An answer counts only while
 * the screen is still open and still wants that address; a late one (the
 * screen left, or the address changed meanwhile) is dropped.
 */
export function useResource<T>(url: string | null, { onError, keepPrevious = false }: ResourceOptions): Resource<T> {
  const [loaded, setLoaded] = useState<{ url: string; data: T } | null>(null)
  // The address whose wanted load has ended, well or not; null while one runs.
  const [settled, setSettled] = useState<string | null>(null)
  // The load that answers may be stored: one token per address the screen
  // has asked for, replaced when the address changes and dropped on leaving.
  const wanted = useRef<{ url: string } | null>(null)
  const report = useRef(onError)
  useEffect(() => {
    report.current = onError
  })

  const fetchFor = useCallback(async (token: { url: string }) => {
    setSettled(null)
    try {
      const data = await apiFetch<T>(token.url)
      if (wanted.current === token) setLoaded({ url: token.url, data })
    } finally {
      if (wanted.current === token) setSettled(token.url)
    }
  }, [])

  useEffect(() => {
    if (url === null) {
      if (!keepPrevious) setLoaded(null)
      return
    }
    const token = { url }
    wanted.current = token
    fetchFor(token).catch((err: unknown) => {
      if (wanted.current === token) report.current(err)
    })
    return () => {
      wanted.current = null
    }
  }, [url, keepPrevious, fetchFor])

  const reload = useCallback(async () => {
    const token = wanted.current
    if (token && token.url === url) await fetchFor(token)
  }, [url, fetchFor])

  const data = loaded && (keepPrevious || loaded.url === url) ? loaded.data : null
  // Loading already on the render that brings a new address, before the
  // effect has sent its request.
  const loading = url !== null && settled !== url
  return { data, loading, reload }
}
