import { act, renderHook } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { ApiError } from './api'
import { useAlert } from './components/Alert'
import { useAction } from './useAction'

/** A promise that the test settles. */
function deferred() {
  let resolve!: () => void
  let reject!: (err: unknown) => void
  const promise = new Promise<void>((res, rej) => {
    resolve = res
    reject = rej
  })
  // A rejection set up before the action awaits it is not an unhandled one.
  promise.catch(() => {})
  return { promise, resolve, reject }
}

// A screen's alert with one action on it; every step the action takes is
// written to `log` with the busy flag and the alert text seen at that moment.
function setup(opts: { reload?: boolean }) {
  const log: string[] = []
  const reload = deferred()
  const view = renderHook(() => {
    const alert = useAlert()
    const action = useAction({
      alert,
      failure: 'не удалось сохранить',
      reload: opts.reload === false ? undefined : () => (log.push('reload'), reload.promise),
    })
    return { alert, action }
  })
  const now = () => view.result.current
  return { log, reload, now }
}

describe('useAction', () => {
  it('empties the alert and is busy while the write and the reload run, then stops being busy', async () => {
    const { log, reload, now } = setup({})
    act(() => now().alert.show(new Error('старая ошибка'), ''))
    const send = deferred()
    let done!: Promise<void>
    act(() => {
      done = now().action.run(() => (log.push('send'), send.promise))
    })
    expect([now().action.busy, now().alert.text, log]).toEqual([true, '', ['send']])
    await act(async () => send.resolve())
    expect([now().action.busy, log]).toEqual([true, ['send', 'reload']])
    await act(async () => reload.resolve())
    await act(() => done)
    expect([now().action.busy, now().alert.text]).toEqual([false, ''])
  })

  it.each([
    ['the write is refused', 'send', new ApiError(400, 'имя занято'), 'имя занято', ['send']],
    ['the reload fails', 'reload', new ApiError(500, 'внутренняя ошибка'), 'внутренняя ошибка', ['send', 'reload']],
    ['something that is not an error is thrown', 'send', 'сеть', 'не удалось сохранить', ['send']],
  ] as const)('when %s: the alert tells, busy clears, the run resolves', async (_, where, err, text, steps) => {
    const { log, reload, now } = setup({})
    if (where === 'reload') reload.reject(err)
    await act(() => now().action.run(async () => {
      log.push('send')
      if (where === 'send') throw err
    }))
    expect([now().action.busy, now().alert.text, log]).toEqual([false, text, steps])
  })

  it('stays busy while a later run still goes on after an earlier one has ended', async () => {
    const { now } = setup({ reload: false })
    const first = deferred()
    const second = deferred()
    let done!: Promise<void>[]
    act(() => {
      done = [now().action.run(() => first.promise), now().action.run(() => second.promise)]
    })
    await act(async () => first.resolve())
    await act(() => done[0])
    expect(now().action.busy).toBe(true)
    await act(async () => second.resolve())
    await act(() => done[1])
    expect(now().action.busy).toBe(false)
  })

  it('without a reload, a success only clears the alert and the busy flag', async () => {
    const { log, now } = setup({ reload: false })
    act(() => now().alert.show(new Error('старая ошибка'), ''))
    await act(() => now().action.run(async () => log.push('send')))
    expect([now().action.busy, now().alert.text, log]).toEqual([false, '', ['send']])
  })
})
