// Browser smoke check of the web application: the entry page loads in real
// Chromium, renders into #root and keeps the title "Ларец".
//
//   STOWAGE_URL=http://127.0.0.1:8080 node tests/e2e/smoke.mjs
//
// playwright-core comes from web/node_modules (npm ci in web/); the browser is
// Debian's chromium, never a downloaded one.
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const require = createRequire(new URL('../../web/package.json', import.meta.url))
const { chromium } = require('playwright-core')

const base = (process.env.STOWAGE_URL ?? '').replace(/\/+$/, '')
if (!base) {
  console.error('STOWAGE_URL is not set (for example http://127.0.0.1:8080)')
  process.exit(2)
}

const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium'
const args = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

let passed = 0
let failed = 0
async function check(name, fn) {
  try {
    await fn()
    passed++
    console.log(`ok   ${name}`)
  } catch (err) {
    failed++
    console.log(`FAIL ${name}: ${err instanceof Error ? err.message.split('\n')[0] : err}`)
  }
}

const profile = mkdtempSync(join(tmpdir(), 'stowage-e2e-'))
let context
try {
  context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args })
  const page = context.pages()[0] ?? (await context.newPage())
  const pageErrors = []
  page.on('pageerror', (err) => pageErrors.push(err.message))

  let response = null
  await check('entry page answers 200', async () => {
    response = await page.goto(`${base}/`, { waitUntil: 'load', timeout: 30_000 })
    if (!response || response.status() !== 200) throw new Error(`status ${response?.status()}`)
  })
  await check('#root gets rendered content', async () => {
    await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0, null, {
      timeout: 15_000,
    })
  })
  await check('title is "Ларец"', async () => {
    const title = await page.title()
    if (title !== 'Ларец') throw new Error(`title ${JSON.stringify(title)}`)
  })
  await check('no uncaught script errors', async () => {
    if (pageErrors.length) throw new Error(pageErrors.join('; '))
  })
} catch (err) {
  failed++
  console.log(`FAIL browser: ${err instanceof Error ? err.message.split('\n')[0] : err}`)
} finally {
  await context?.close().catch(() => {})
  rmSync(profile, { recursive: true, force: true })
}

console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
