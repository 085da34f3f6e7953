// The administration page against the real administration API.
import { acceptNextDialog, adminPassword, dismissNextDialog, expectAccessible, expectEqual, expectNoSideScroll, expectTrue, sessionEnded, startService, unique, widths } from './harness.mjs'

export default async function admin(run) {
  const { base } = run
  const root = await run.admin()

  await run.check('an administrator creates a user and a folder, grants a level, and the user then sees the folder', async (t) => {
    const id = unique()
    const login = `olga-${id}`
    const folder = `Общая «${id}»`
    // This check signs out, which ends its own session only.
    const own = await run.admin()
    const page = await t.page({ cookie: own.cookie })
    await page.goto(`${base}/`)
    await page.getByRole('link', { name: 'Админка' }).click()
    await page.waitForURL(`${base}/admin`)
    await page.getByRole('heading', { name: 'Админка' }).waitFor()

    await page.getByLabel('Логин').fill(login)
    await page.getByLabel('Пароль').fill('secret-password')
    await page.getByRole('button', { name: 'Создать' }).click()
    const userRow = page.locator('tbody tr', { hasText: login })
    await userRow.waitFor()
    expectEqual(await userRow.locator('td').nth(2).textContent(), 'Сотрудник', 'role label')
    expectTrue(/^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/.test(await userRow.locator('td').nth(3).textContent()), 'creation time')
    expectEqual(await page.getByLabel('Логин').inputValue(), '', 'login emptied')

    await page.getByRole('tab', { name: 'Папки' }).click()
    await page.getByLabel('Название папки').fill(`  ${folder}  `)
    await page.getByRole('button', { name: 'Создать' }).click()
    const folderRow = page.locator('tbody tr', { hasText: folder })
    await folderRow.waitFor()
    expectEqual(await folderRow.locator('td.file-name').textContent(), folder, 'stored name')
    expectTrue(/^[a-z0-9]+(-[a-z0-9]+)*-[0-9a-f]{6}$/.test(await folderRow.locator('td.muted').textContent()), 'prefix')

    await page.getByRole('tab', { name: 'Права' }).click()
    await page.getByLabel('Папка').selectOption({ label: folder })
    const grantRow = page.locator('tbody tr', { hasText: login })
    await grantRow.waitFor()
    const level = grantRow.locator('select')
    expectEqual(await level.inputValue(), '0', 'level before')
    // The change is written (PUT), and then the rows are asked for again (GET).
    let written = false
    const reloaded = page.waitForResponse((r) => {
      if (!r.url().includes('/permissions')) return false
      if (r.request().method() === 'PUT') written = true
      return written && r.request().method() === 'GET'
    })
    await level.selectOption({ label: 'Загрузка' })
    await reloaded
    await page.waitForFunction((name) => [...document.querySelectorAll('tbody tr')].some((tr) => tr.textContent.startsWith(name) && tr.querySelector('select').value === '2'), login)

    await page.getByRole('button', { name: 'Выйти' }).click()
    await page.waitForURL(`${base}/login`)
    await page.getByLabel('Логин').fill(login)
    await page.getByLabel('Пароль').fill('secret-password')
    await page.getByRole('button', { name: 'Войти' }).click()
    await page.waitForURL(`${base}/`)
    const card = page.locator('.folder-card', { hasText: folder })
    await card.waitFor()
    expectEqual(await card.locator('.badge').getAttribute('class'), 'badge badge-2', 'badge class')
    expectEqual(await card.locator('.badge').textContent(), 'Загрузка', 'badge')
    expectEqual(await page.locator('.folder-card').count(), 1, 'visible folders')
    expectEqual(await page.locator('.header-right > *').allTextContents(), [login, 'Выйти'], 'header without "Админка"')
    await page.goto(`${base}/admin`)
    await page.waitForURL(`${base}/`)
  })

  await run.check('the server refuses to delete oneself: "нельзя удалить себя" in the alert', async (t) => {
    const page = await t.page({ cookie: root.cookie })
    await page.goto(`${base}/admin`)
    const own = page.locator('tbody tr', { has: page.locator('td.file-name', { hasText: /^admin$/ }) })
    await own.waitFor()
    const dialog = acceptNextDialog(page)
    await own.getByRole('button', { name: 'Удалить' }).click()
    expectEqual(await dialog, 'Удалить пользователя «admin»? Все его доступы будут отозваны.', 'confirmation')
    const alert = page.locator('.alert')
    await alert.waitFor()
    expectEqual(await alert.textContent(), 'нельзя удалить себя', 'alert')
    expectEqual(await own.count(), 1, 'row kept')
  })

  await run.check('a created user can be deleted after the confirmation; a cancelled one stays', async (t) => {
    const login = `gone-${unique()}`
    const user = await root.createUser(login, 'password-1')
    const page = await t.page({ cookie: root.cookie })
    const deletes = []
    page.on('request', (r) => r.method() === 'DELETE' && deletes.push(new URL(r.url()).pathname))
    await page.goto(`${base}/admin`)
    const row = page.locator('tbody tr', { hasText: login })
    await row.waitFor()
    const cancelled = dismissNextDialog(page)
    await row.getByRole('button', { name: 'Удалить' }).click()
    await cancelled
    expectEqual(await row.count(), 1, 'row after cancelling')
    const dialog = acceptNextDialog(page)
    await row.getByRole('button', { name: 'Удалить' }).click()
    await dialog
    await row.waitFor({ state: 'detached', timeout: 5000 }).catch(async (err) => {
      throw new Error(`row stays; alert: ${await page.locator('.alert').allTextContents()}; ${err.message.split('\n')[0]}`)
    })
    // Requests are seen in the order sent: a deletion after the cancel would
    // stand before the confirmed one.
    expectEqual(deletes, [`/api/admin/users/${user.id}`], 'deletion requests')
  })

  await run.check('the server\'s rules come back as alert text; the typed values stay', async (t) => {
    const page = await t.page({ cookie: root.cookie })
    await page.goto(`${base}/admin`)
    await page.getByLabel('Логин').fill('Ivan Petrov')
    await page.getByLabel('Пароль').fill('short')
    await page.getByRole('button', { name: 'Создать' }).click()
    await page.locator('.alert').waitFor()
    expectEqual(await page.locator('.alert').textContent(), 'логин: 3–32 символа, только латиница, цифры, . _ -', 'alert')
    expectEqual(await page.getByLabel('Логин').inputValue(), 'Ivan Petrov', 'login kept')
  })

  await run.check('an expired session sends the window to /login at the next click', async (t) => {
    const short = await startService(run.bin, { SESSION_TTL: '2s' })
    try {
      const page = await t.page()
      await page.goto(`${short.base}/login`)
      await page.getByLabel('Логин').fill('admin')
      await page.getByLabel('Пароль').fill(adminPassword)
      await page.getByRole('button', { name: 'Войти' }).click()
      await page.getByRole('link', { name: 'Админка' }).waitFor()
      await sessionEnded(page, short.base)
      await page.getByRole('link', { name: 'Админка' }).click()
      await page.waitForURL(`${short.base}/login`)
      await page.getByRole('button', { name: 'Войти' }).waitFor()
      expectEqual(await page.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'navigate', 'a full page load')
    } finally {
      await short.stop()
    }
  })

  await run.check('the administration tabs hold at 1280 and 390 px with long names', async (t) => {
    const long = `x${'verylongname'.repeat(2)}`.slice(0, 32)
    await root.createUser(long, 'password-1').catch(() => {})
    const folder = await root.createFolder(`Папка с очень длинным названием ${'безпробеловвообщеникаких'.repeat(2)}`)
    await root.grant(folder.id, 1, 3)
    for (const width of widths) {
      const page = await t.page({ width, cookie: root.cookie })
      await page.goto(`${base}/admin`)
      await page.locator('tbody tr', { hasText: long }).waitFor()
      await run.screenshot(page, 'admin-users')
      await expectAccessible(page, 'admin-users')
      await expectNoSideScroll(page, `users at ${width}`)
      await page.getByRole('tab', { name: 'Папки' }).click()
      await page.locator('tbody tr td.muted').first().waitFor()
      await run.screenshot(page, 'admin-folders')
      await expectAccessible(page, 'admin-folders')
      await expectNoSideScroll(page, `folders at ${width}`)
      await page.getByRole('tab', { name: 'Права' }).click()
      await page.getByLabel('Папка').selectOption(String(folder.id))
      await page.locator('tbody tr', { hasText: long }).waitFor()
      await run.screenshot(page, 'admin-permissions')
      await expectAccessible(page, 'admin-permissions')
      await expectNoSideScroll(page, `permissions at ${width}`)
      await page.goto(`${base}/`)
      await page.locator('.folder-card').first().waitFor()
      await run.screenshot(page, 'folders-admin')
      await expectAccessible(page, 'folders-admin')
      await expectNoSideScroll(page, `folder cards at ${width}`)
    }
  })

}
