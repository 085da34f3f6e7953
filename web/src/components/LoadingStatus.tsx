/**
 * Tells screen readers, politely, that a screen is loading. The live region
 * stays in the page whether or not anything loads, so that the text appearing
 * in it is announced. With `shown`, the text is the screen's own muted
 * loading line; without, only screen readers get it and nothing changes to
 * the eye.
 */
export default function LoadingStatus({ loading, shown = false }: { loading: boolean; shown?: boolean }) {
  if (shown) return <div aria-live="polite">{loading && <p className="muted">Загрузка…</p>}</div>
  return (
    <div aria-live="polite" className="visually-hidden">
      {loading && 'Загрузка…'}
    </div>
  )
}
