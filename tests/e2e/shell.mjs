// The page itself, signing in and out, and the guard. Needs only the sign-in
// routes of the server.
import { adminPassword, expectAccessible, expectEqual, expectNoSideScroll, expectTrue, sessionEnded, startService, widths } from './harness.mjs'

const loginButton = (page) => page.getByRole('button', { name: 'Войти' })

async function signInThroughForm(page, base, username, password) {
  await page.goto(`${base}/login`)
  await page.getByLabel('Логин').fill(username)
  await page.getByLabel('Пароль').fill(password)
  await loginButton(page).click()
}

export default async function shell(run) {
  const { base } = run

  await run.check('entry page: 200, one script and one stylesheet, title "Ларец", rendered, no script errors', async (t) => {
    const page = await t.page()
    const assets = []
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname
      if (path.startsWith('/assets/')) assets.push(path)
    })
    const res = await page.goto(`${base}/`)
    expectEqual(res.status(), 200, 'status')
    await page.waitForURL(`${base}/login`)
    await loginButton(page).waitFor()
    expectEqual(await page.title(), 'Ларец', 'title')
    expectEqual([...new Set(assets)].map((p) => p.replace(/-[\w-]+\./, '-*.')).sort(), ['/assets/index-*.css', '/assets/index-*.js'], 'assets')
    expectEqual(await page.evaluate(() => document.documentElement.lang), 'ru', 'lang')
    expectEqual(await page.locator('[style]').count(), 0, 'elements with inline styles')
    expectEqual(page.errors, [], 'script errors')
  })

  await run.check('signed out: every screen leads to the sign-in form with the focus on "Логин"', async (t) => {
    const page = await t.page()
    for (const path of ['/', '/folders/1', '/admin', '/nothing/here']) {
      await page.goto(`${base}${path}`)
      await page.waitForURL(`${base}/login`)
      await loginButton(page).waitFor()
    }
    expectEqual(await page.evaluate(() => document.activeElement?.closest('label')?.querySelector('span')?.textContent), 'Логин', 'focused field')
    expectEqual(await page.locator('.login-subtitle').textContent(), 'Войдите, чтобы получить доступ к файлам', 'subtitle')
  })

  await run.check('a wrong password shows the server text and keeps the values, without a reload', async (t) => {
    const page = await t.page()
    await signInThroughForm(page, base, 'admin', 'not-the-password')
    const alert = page.locator('.alert')
    await alert.waitFor()
    expectEqual(await alert.textContent(), 'неверный логин или пароль', 'alert')
    expectEqual(page.url(), `${base}/login`, 'address')
    expectEqual(await page.getByLabel('Логин').inputValue(), 'admin', 'login value')
    expectEqual(await page.getByLabel('Пароль').inputValue(), 'not-the-password', 'password value')
    expectEqual(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'page loads')
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 })
      await run.screenshot(page, 'login-error')
      await expectAccessible(page, 'login-error')
      await expectNoSideScroll(page, `sign-in at ${width}`)
    }
  })

  await run.check('an empty field is stopped by the browser before any request', async (t) => {
    const page = await t.page()
    let sent = 0
    page.on('request', (r) => r.url().endsWith('/api/login') && sent++)
    await page.goto(`${base}/login`)
    await page.getByLabel('Логин').fill('admin')
    const password = page.getByLabel('Пароль')
    // The browser's check of the form marks the empty field invalid instead of submitting.
    await password.evaluate((el) => el.addEventListener('invalid', () => (window.stopped = el.validity.valueMissing), { once: true }))
    await loginButton(page).click()
    await page.waitForFunction(() => 'stopped' in window)
    expectEqual(await page.evaluate(() => window.stopped), true, 'the empty password stopped the form')
    expectEqual(sent, 0, 'sign-in requests after the stopped submit')
    // A request of that submit would be seen before the one of this.
    await password.fill(adminPassword)
    await loginButton(page).click()
    await page.waitForURL(`${base}/`)
    expectEqual(sent, 1, 'sign-in requests')
  })

  await run.check('sign in as administrator, header, /login leads back to /, "Выйти" signs out', async (t) => {
    const page = await t.page()
    await run.screenshot(page, 'empty')
    await page.goto(`${base}/login`)
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 })
      await run.screenshot(page, 'login')
      await expectAccessible(page, 'login')
      await expectNoSideScroll(page, `sign-in at ${width}`)
    }
    await page.setViewportSize({ width: 1280, height: 800 })
    await signInThroughForm(page, base, 'admin', adminPassword)
    await page.waitForURL(`${base}/`)
    const header = page.locator('header.header')
    await header.locator('.username').waitFor()
    expectEqual(await header.locator('.brand').textContent(), 'Ларец', 'brand')
    expectEqual(await header.locator('.header-right > *').allTextContents(), ['Админка', 'admin', 'Выйти'], 'header')
    await page.goto(`${base}/login`)
    await page.waitForURL(`${base}/`)
    await header.locator('.username').waitFor()
    await page.getByRole('button', { name: 'Выйти' }).click()
    await page.waitForURL(`${base}/login`)
    await loginButton(page).waitFor()
    expectTrue((await page.context().cookies()).every((c) => c.name !== 'session' || c.value === ''), 'the session cookie is gone')
    await page.goto(`${base}/`)
    await page.waitForURL(`${base}/login`)
  })

  await run.check('an expired session sends the window to /login on the next request', async (t) => {
    const short = await startService(run.bin, { SESSION_TTL: '2s' })
    try {
      const page = await t.page()
      await signInThroughForm(page, short.base, 'admin', adminPassword)
      await page.waitForURL(`${short.base}/`)
      await page.locator('.username').waitFor()
      await sessionEnded(page, short.base)
      await page.reload()
      await page.waitForURL(`${short.base}/login`)
      await loginButton(page).waitFor()
    } finally {
      await short.stop()
    }
  })
}
