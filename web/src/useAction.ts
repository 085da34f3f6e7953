import { useState } from 'react'

/** The part of a screen's alert (useAlert) that a write action drives. */
export interface AlertControl {
  clear: () => void
  show: (err: unknown, fallback: string) => void
}

export interface ActionOptions {
  /** The screen's alert: emptied when a run starts, given the failure of one. */
  alert: AlertControl
  /** The alert text for a failure that carries no message of its own. */
  failure: string
  /** Asks again for what the change altered; its failure is shown like the write's. */
  reload?: () => Promise<void>
}

export interface Action {
  /**
   * True from the start of a run until it has ended, well or not; while runs
   * overlap, until the last of them has ended.
   */
  busy: boolean
  /**
   * Runs one change: empties the alert, marks the action busy, awaits `send`
   * (the write, and whatever the screen does once it succeeded), then the
   * reload. A failure of either stops there and goes to the alert. Resolves
   * when the run has ended; never rejects.
   */
  run: (send: () => Promise<unknown>) => Promise<void>
}

/**
 * A write that a screen sends on the user's request, beside the resources it
 * shows (useResource): the one place where a change clears the alert, waits
 * for the server, reloads and reports a refusal.
 */
export function useAction({ alert, failure, reload }: ActionOptions): Action {
  // The runs under way: one that ends while another still runs leaves the
  // action busy.
  const [running, setRunning] = useState(0)

  async function run(send: () => Promise<unknown>) {
    alert.clear()
    setRunning((n) => n + 1)
    try {
      await send()
      if (reload) await reload()
    } catch (err) {
      alert.show(err, failure)
    } finally {
      setRunning((n) => n - 1)
    }
  }

  return { busy: running > 0, run }
}
