import { useCallback, useEffect, useRef, useState } from 'react'
import { apiFetch } from './api'

export interface Resource<T> {
  /** The answer for the current address; null until it has arrived (see keepPrevious). */
  data: T | null
  /**
   * True while the newest load of the current address has not answered yet:
   * the first one, the one after the address changed, or a reload.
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
 * the screen is still open and it answers the newest request for the address
 * the screen wants; a late one (the screen left, the address changed, or a
 * reload was asked for after it) is dropped, whichever order answers arrive in.
 */
export function useResource<T>(url: string | null, { onError, keepPrevious = false }: ResourceOptions): Resource<T> {
  const [loaded, setLoaded] = useState<{ url: string; data: T } | null>(null)
  // The address whose newest wanted load has ended, well or not; null while one runs.
  const [settled, setSettled] = useState<string | null>(null)
  // Every request gets the next number of this counter; `wanted` holds the
  // address the screen asks for and the number of its newest request, and is
  // emptied when the address changes or the screen is left. A number is never
  // reused, so it alone tells whether an answer is the one that counts.
  const sent = useRef(0)
  const wanted = useRef<{ url: string; seq: number } | null>(null)
  const report = useRef(onError)
  useEffect(() => {
    report.current = onError
  })

  // Sends a request for `url` that supersedes every earlier one. `answer`
  // rejects on failure whether or not it still counts; `current` tells
  // whether it still does.
  const fetchFor = useCallback((url: string) => {
    const seq = ++sent.current
    wanted.current = { url, seq }
    const current = () => wanted.current?.seq === seq
    setSettled(null)
    const answer = apiFetch<T>(url).then(
      (data) => {
        if (!current()) return
        setLoaded({ url, data })
        setSettled(url)
      },
      (err: unknown) => {
        if (current()) setSettled(url)
        throw err
      },
    )
    return { answer, current }
  }, [])

  useEffect(() => {
    if (url === null) {
      if (!keepPrevious) setLoaded(null)
      return
    }
    const { answer, current } = fetchFor(url)
    answer.catch((err: unknown) => {
      if (current()) report.current(err)
    })
    return () => {
      wanted.current = null
    }
  }, [url, keepPrevious, fetchFor])

  const reload = useCallback(async () => {
    if (url !== null && wanted.current?.url === url) await fetchFor(url).answer
  }, [url, fetchFor])

  const data = loaded && (keepPrevious || loaded.url === url) ? loaded.data : null
  // Loading already on the render that brings a new address, before the
  // effect has sent its request.
  const loading = url !== null && settled !== url
  return { data, loading, reload }
}
