import { useCallback, useState } from 'react'
import { errorMessage } from '../format'

/** A screen's one alert box, announced to screen readers when it appears. */
export default function Alert({ text }: { text: string }) {
  if (!text) return null
  return (
    <div className="alert" role="alert">
      {text}
    </div>
  )
}

/** The text of a screen's alert: set by a failure, cleared when a change starts. */
export function useAlert() {
  const [text, setText] = useState('')
  const clear = useCallback(() => setText(''), [])
  const show = useCallback((err: unknown, fallback: string) => setText(errorMessage(err, fallback)), [])
  return { text, clear, show }
}
