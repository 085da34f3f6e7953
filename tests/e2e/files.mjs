// The folder and file browser against the real folder, file and
// administration routes and the S3-compatible store.
import { readFile } from 'node:fs/promises'
import { Client, acceptNextDialog, expectAccessible, expectEqual, expectNoSideScroll, expectTrue, unique, widths } from './harness.mjs'

async function actions(page) {
  await page.locator('tbody tr').first().waitFor()
  // The level arrives after the listing; give its request time to land.
  await page.waitForLoadState('networkidle')
  return {
    download: await page.getByRole('link', { name: 'Скачать' }).count(),
    upload: await page.locator('.page-head label', { hasText: 'Загрузить файл' }).count(),
    delete: await page.getByRole('button', { name: 'Удалить' }).count(),
  }
}

export default async function files(run) {
  const { base } = run
  const root = await run.admin()
  const id = unique()
  const login = `ivan-${id}`
  const user = await root.createUser(login, 'password-1')
  const folders = {}
  for (const [key, name, level] of [
    ['view', `Просмотр ${id}`, 1],
    ['upload', `Загрузка ${id}`, 2],
    ['full', `Полная ${id}`, 3],
    ['none', `Чужая ${id}`, 0],
  ]) {
    folders[key] = await root.createFolder(name)
    if (level) await root.grant(folders[key].id, user.id, level)
    await root.upload(folders[key].id, 'readme.txt', 'hello')
  }
  const ivan = await Client.signIn(base, login, 'password-1')

  await run.check('an ordinary user sees only the granted folders, with their badges', async (t) => {
    const page = await t.page({ cookie: ivan.cookie })
    await page.goto(`${base}/`)
    await page.locator('.folder-card').first().waitFor()
    const cards = await page.locator('.folder-card').evaluateAll((as) =>
      as.map((a) => [a.querySelector('.folder-name').textContent, a.querySelector('.badge').className, a.querySelector('.badge').textContent]),
    )
    expectEqual(
      cards,
      [
        [folders.upload.name, 'badge badge-2', 'Загрузка'],
        [folders.full.name, 'badge badge-3', 'Полный доступ'],
        [folders.view.name, 'badge badge-1', 'Просмотр'],
      ],
      'cards',
    )
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 })
      await run.screenshot(page, 'folders')
      await expectAccessible(page, 'folders')
      await expectNoSideScroll(page, `folder cards at ${width}`)
    }
  })

  await run.check('the actions follow the level: 1 download, 2 also upload, 3 also delete', async (t) => {
    const page = await t.page({ cookie: ivan.cookie })
    await page.goto(`${base}/`)
    await page.locator('.folder-card', { hasText: folders.view.name }).click()
    await page.waitForURL(`${base}/folders/${folders.view.id}`)
    expectEqual(await actions(page), { download: 1, upload: 0, delete: 0 }, 'level 1')
    for (const [key, want] of [
      ['upload', { download: 1, upload: 1, delete: 0 }],
      ['full', { download: 1, upload: 1, delete: 1 }],
    ]) {
      await page.goto(`${base}/folders/${folders[key].id}`)
      expectEqual(await actions(page), want, `level of ${key}`)
    }
  })

  await run.check('the upload control is reached with Tab and opens the chooser with Enter or Space', async (t) => {
    const page = await t.page({ cookie: ivan.cookie })
    // A listener from the start turns the browser's own chooser off before
    // any key is pressed, so every chooser arrives as an event.
    page.on('filechooser', () => {})
    await page.goto(`${base}/folders/${folders.upload.id}`)
    const control = page.locator('.page-head label', { hasText: 'Загрузить файл' })
    await control.waitFor()
    await page.getByRole('link', { name: '← Назад' }).focus()
    await page.keyboard.press('Tab')
    expectTrue(await control.evaluate((el) => el === document.activeElement), 'Tab after "← Назад" reaches the upload control')
    for (const key of ['Enter', 'Space']) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 5000 }), page.keyboard.press(key)])
      const name = `key-${key}.txt`
      await chooser.setFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(key) })
      await page.locator('td.file-name', { hasText: name }).waitFor()
      await control.waitFor()
      expectTrue(await control.evaluate((el) => el === document.activeElement), `the control keeps the focus after ${key}`)
    }
  })

  await run.check('folders out of reach show the server text in the alert', async (t) => {
    const page = await t.page({ cookie: ivan.cookie })
    for (const [path, text] of [
      [`/folders/${folders.none.id}`, 'недостаточно прав'],
      ['/folders/99999999', 'папка не найдена'],
      ['/folders/abc', 'некорректный id'],
    ]) {
      await page.goto(`${base}${path}`)
      await page.locator('.alert').waitFor()
      expectEqual(await page.locator('.alert').textContent(), text, path)
      expectEqual(await page.locator('.page-head label').count(), 0, `${path}: upload control`)
    }
    await run.screenshot(page, 'folder-error')
    await expectAccessible(page, 'folder-error')
  })

  await run.check('upload, list, download and delete a file whose name has spaces, «», #, &, +, % and Cyrillic', async (t) => {
    const name = `отчёт «Q1» #1 & 2+3 = 100%.txt`
    const bytes = Buffer.from(`содержимое ${id}\n`)
    const folder = folders.full
    const page = await t.page({ cookie: ivan.cookie })
    await page.goto(`${base}/folders/${folder.id}`)
    await page.locator('.page-head label', { hasText: 'Загрузить файл' }).waitFor()
    await page.locator('.page-head input[type=file]').setInputFiles({ name, mimeType: 'text/plain', buffer: bytes })
    const row = page.locator('tbody tr', { has: page.locator('td.file-name', { hasText: name }) })
    await row.waitFor()
    expectEqual(await row.locator('td').nth(1).textContent(), `${bytes.length} Б`, 'size')
    expectEqual(await page.locator('.page-head label').textContent(), 'Загрузить файл', 'control after upload')
    expectEqual(await page.locator('.page-head input[type=file]').inputValue(), '', 'input emptied')

    const href = await row.getByRole('link', { name: 'Скачать' }).getAttribute('href')
    expectEqual(href, `/api/folders/${folder.id}/files/download?name=${encodeURIComponent(name)}`, 'download address')
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('link', { name: 'Скачать' }).click()])
    expectEqual((await readFile(await download.path())).toString(), bytes.toString(), 'downloaded bytes')
    expectEqual(download.suggestedFilename(), name, 'saved name')
    expectEqual(page.url(), `${base}/folders/${folder.id}`, 'the screen stays')

    const redirect = await ivan.raw('GET', href, { redirect: 'manual' })
    expectEqual(redirect.status, 302, 'download answer')
    const stored = await fetch(redirect.headers.get('location'))
    const disposition = stored.headers.get('content-disposition') ?? ''
    expectTrue(disposition.startsWith('attachment'), `disposition ${disposition}`)
    const extended = disposition.match(/filename\*=UTF-8''([^;]*)/i)?.[1]
    expectEqual(extended && decodeURIComponent(extended), name, `file name in ${disposition}`)
    expectEqual(Buffer.from(await stored.arrayBuffer()).toString(), bytes.toString(), 'bytes from the store')

    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 })
      await run.screenshot(page, 'folder')
      await expectAccessible(page, 'folder')
      await expectNoSideScroll(page, `folder at ${width}`)
    }

    const deletes = []
    page.on('request', (r) => r.method() === 'DELETE' && deletes.push(new URL(r.url()).search))
    const dialog = acceptNextDialog(page)
    await row.getByRole('button', { name: 'Удалить' }).click()
    expectEqual(await dialog, `Удалить файл «${name}»?`, 'confirmation')
    await row.waitFor({ state: 'detached' })
    expectEqual(deletes, [`?name=${encodeURIComponent(name)}`], 'deletion request')
    expectEqual(await page.locator('.alert').count(), 0, 'alert')
    const left = await ivan.call('GET', `/api/folders/${folder.id}/files`)
    expectEqual(left.map((f) => f.name), ['readme.txt'], 'files left on the server')
  })

  await run.check('the same file chosen twice is uploaded twice; an empty folder says so', async (t) => {
    const folder = await root.createFolder(`Пустая ${id}`)
    const page = await t.page({ cookie: root.cookie })
    await page.goto(`${base}/folders/${folder.id}`)
    await page.getByText('В папке пока нет файлов.').waitFor()
    const uploads = []
    page.on('request', (r) => r.url().endsWith('/upload') && uploads.push(r.method()))
    const input = page.locator('.page-head input[type=file]')
    await page.locator('.page-head label', { hasText: 'Загрузить файл' }).waitFor()
    for (let i = 0; i < 2; i++) {
      await input.setInputFiles({ name: 'twice.txt', mimeType: 'text/plain', buffer: Buffer.from('x') })
      await page.locator('td.file-name', { hasText: 'twice.txt' }).waitFor()
      await page.locator('.page-head label', { hasText: 'Загрузить файл' }).waitFor()
    }
    expectEqual(uploads, ['POST', 'POST'], 'uploads')
    await root.call('DELETE', `/api/folders/${folder.id}/files?name=twice.txt`)
  })

  await run.check('a folder that still holds files: "папка не пуста" in the alert', async (t) => {
    const page = await t.page({ cookie: root.cookie })
    await page.goto(`${base}/admin`)
    await page.getByRole('tab', { name: 'Папки' }).click()
    const row = page.locator('tbody tr', { hasText: folders.view.name })
    await row.waitFor()
    const dialog = acceptNextDialog(page)
    await row.getByRole('button', { name: 'Удалить' }).click()
    expectEqual(await dialog, `Удалить папку «${folders.view.name}»?`, 'confirmation')
    await page.locator('.alert').waitFor()
    expectEqual(await page.locator('.alert').textContent(), 'папка не пуста', 'alert')
    expectEqual(await row.count(), 1, 'row kept')
  })

  await run.check('long names wrap at 1280 and 390 px', async (t) => {
    const folder = await root.createFolder(`Очень длинное имя папки ${'безпробелов'.repeat(6)}`)
    await root.upload(folder.id, `${'длинноеимяфайла'.repeat(6)}.pdf`, 'x')
    await root.upload(folder.id, 'short.txt', 'y'.repeat(3000))
    for (const width of widths) {
      const page = await t.page({ width, cookie: root.cookie })
      await page.goto(`${base}/folders/${folder.id}`)
      await page.getByRole('button', { name: 'Удалить' }).first().waitFor()
      await run.screenshot(page, 'folder-long')
      await expectAccessible(page, 'folder-long')
      await expectNoSideScroll(page, `folder at ${width}`)
      await page.goto(`${base}/`)
      await page.locator('.folder-card').first().waitFor()
      await expectNoSideScroll(page, `cards at ${width}`)
    }
  })

  await run.check('a session ended elsewhere is noticed at the next client-side move: the window goes to /login', async (t) => {
    const page = await t.page({ cookie: ivan.cookie })
    await page.goto(`${base}/`)
    await page.locator('.folder-card').first().waitFor()
    await ivan.call('POST', '/api/logout')
    await page.locator('.folder-card').first().click()
    await page.waitForURL(`${base}/login`)
    await page.getByRole('button', { name: 'Войти' }).waitFor()
  })
}
