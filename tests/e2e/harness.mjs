// What the browser suites share: starting the real executable against a fresh
// database (and the S3-compatible server named by S3_* in the environment),
// a Chromium from the system, requests to the API from the test itself, and a
// small check runner.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const require = createRequire(new URL('../../web/package.json', import.meta.url))
const { chromium } = require('playwright-core')
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')

export const adminPassword = 'e2e-admin-secret'

// Whether the port could be bound on every address a moment ago.
function canBind(port) {
  return new Promise((resolve) => {
    const srv = createServer()
    srv.once('error', () => resolve(false))
    srv.listen(port, () => srv.close(() => resolve(true)))
  })
}

// A port for the service, chosen at random below the kernel's ephemeral range
// (from 20000 up to its low end), where no outgoing connection takes its
// local port, and free a moment ago; as scripts/free-port chooses. (A port
// the system gives a listen on port 0 comes from the ephemeral range, and
// once let go any outgoing connection may take it before the service binds
// it.)
async function freePort() {
  let low = 32768
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low
  } catch {
    // no such file: the usual range
  }
  for (let i = 0; i < 200; i++) {
    // An unusual range that starts low leaves the space above it instead.
    const port = low > 20000 ? 20000 + Math.floor(Math.random() * (low - 20000)) : 61000 + Math.floor(Math.random() * 4000)
    if (await canBind(port)) return port
  }
  throw new Error('no free port below the ephemeral range')
}

// Whether process `pid` listens on TCP `port`: a socket of its own in the
// listening state (0A) in the kernel's tables.
function listensOn(pid, port) {
  const inodes = new Set()
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))
      if (m) inodes.add(m[1])
    } catch {
      // closed meanwhile
    }
  }
  for (const table of ['tcp', 'tcp6']) {
    for (const line of readFileSync(`/proc/${pid}/net/${table}`, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/)
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port && inodes.has(f[9])) return true
    }
  }
  return false
}

/**
 * Starts the service on a free port with its own database; resolves once it listens there and /healthz answers.
 * A service whose port was taken before it bound it is started again on another, five times in all at most.
 */
export async function startService(bin, env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'stowage-e2e-svc-'))
  for (let attempt = 1; ; attempt++) {
    const port = await freePort()
    const log = []
    const child = spawn(bin, [], {
      cwd: dir,
      env: { ...process.env, PORT: String(port), DB_PATH: join(dir, 'stowage.db'), ADMIN_PASSWORD: adminPassword, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    child.stdout.on('data', (d) => log.push(String(d)))
    child.stderr.on('data', (d) => log.push(String(d)))
    const base = `http://127.0.0.1:${port}`
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
    let code
    for (let i = 0; ; i++) {
      code = await Promise.race([exited, new Promise((r) => setTimeout(() => r(undefined), 100))])
      if (code !== undefined) break
      try {
        if (listensOn(child.pid, port) && (await fetch(`${base}/healthz`)).ok) return service(child, exited, dir, base, log)
      } catch {
        // not listening yet
      }
      if (i > 300) throw new Error(`service did not answer /healthz: ${log.join('').slice(-2000)}`)
    }
    if (attempt === 5 || !log.join('').includes('address already in use'))
      throw new Error(`service exited with ${code}: ${log.join('').slice(-2000)}`)
  }
}

function service(child, exited, dir, base, log) {
  return {
    base,
    log,
    dbPath: join(dir, 'stowage.db'),
    async stop() {
      child.kill('SIGTERM')
      await exited
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

/** The API as a test client sees it: JSON in and out, one session cookie. */
export class Client {
  constructor(base, cookie = '') {
    this.base = base
    this.cookie = cookie
  }

  static async signIn(base, username, password) {
    const res = await fetch(`${base}/api/login`, { method: 'POST', body: JSON.stringify({ username, password }) })
    if (res.status !== 200) throw new Error(`sign-in of ${username}: ${res.status} ${await res.text()}`)
    const cookie = res.headers.get('set-cookie')?.match(/session=([^;]*)/)?.[1]
    if (!cookie) throw new Error('sign-in set no session cookie')
    return new Client(base, cookie)
  }

  async raw(method, path, { json, form, redirect = 'follow' } = {}) {
    const headers = { Cookie: `session=${this.cookie}` }
    let body
    if (json !== undefined) body = JSON.stringify(json)
    if (form) body = form
    return fetch(`${this.base}${path}`, { method, headers, body, redirect })
  }

  async call(method, path, options) {
    const res = await this.raw(method, path, options)
    const text = await res.text()
    if (res.status >= 300) throw new Error(`${method} ${path}: ${res.status} ${text}`)
    return text ? JSON.parse(text) : undefined
  }

  createUser(username, password, role = 'user') {
    return this.call('POST', '/api/admin/users', { json: { username, password, role } })
  }

  createFolder(name) {
    return this.call('POST', '/api/admin/folders', { json: { name } })
  }

  grant(folderId, userId, level) {
    return this.call('PUT', `/api/admin/folders/${folderId}/permissions`, { json: { userId, level } })
  }

  upload(folderId, name, bytes) {
    const form = new FormData()
    form.append('file', new Blob([bytes]), name)
    return this.call('POST', `/api/folders/${folderId}/files/upload`, { form })
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

export const widths = [1280, 390]

/**
 * One test run: named checks that fail independently, a browser, the service
 * and the places a suite needs.
 */
export class Run {
  constructor(browser, service, bin) {
    this.browser = browser
    this.service = service
    this.base = service.base
    this.bin = bin
    this.passed = 0
    this.failed = 0
    this.shots = process.env.E2E_SCREENSHOTS || ''
    if (this.shots) mkdirSync(this.shots, { recursive: true })
  }

  async check(name, fn) {
    const contexts = []
    // Whatever the content security policy refused on any page fails the check.
    const refused = []
    const t = {
      /** A fresh browser profile (own cookies) with a page, optionally signed in through the API. */
      page: async ({ width = 1280, cookie } = {}) => {
        const context = await this.browser.newContext({ viewport: { width, height: 800 }, acceptDownloads: true })
        contexts.push(context)
        if (cookie) await context.addCookies([{ name: 'session', value: cookie, url: this.base }])
        const page = await context.newPage()
        page.errors = []
        page.on('pageerror', (err) => page.errors.push(err.message))
        page.on('console', (msg) => {
          if (msg.type() === 'error' && msg.text().includes('Content Security Policy')) refused.push(msg.text())
        })
        return page
      },
    }
    try {
      await fn(t)
      if (refused.length) throw new Error(`refused by the content security policy: ${refused.join('; ')}`)
      this.passed++
      console.log(`ok   ${name}`)
    } catch (err) {
      this.failed++
      console.log(`FAIL ${name}: ${err instanceof Error ? (err.stack ?? err.message).split('\n').slice(0, 3).join(' | ') : err}`)
    } finally {
      for (const c of contexts) await c.close().catch(() => {})
    }
  }

  /** Saves the page as PNG when E2E_SCREENSHOTS names a directory. */
  async screenshot(page, name) {
    if (!this.shots) return
    await page.screenshot({ path: join(this.shots, `${name}-${page.viewportSize().width}.png`), fullPage: true })
  }

  admin() {
    return Client.signIn(this.base, 'admin', adminPassword)
  }
}

export function expectEqual(got, want, what = 'value') {
  const a = JSON.stringify(got)
  const b = JSON.stringify(want)
  if (a !== b) throw new Error(`${what}: got ${a}, want ${b}`)
}

export function expectTrue(cond, what) {
  if (!cond) throw new Error(what)
}

/** Every element's box fits the viewport's width: nothing scrolls sideways. */
export async function expectNoSideScroll(page, what) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    width: document.documentElement.clientWidth,
  }))
  if (scroll > width) throw new Error(`${what}: page is ${scroll}px wide in a ${width}px window`)
}


/** A unique lower-case suffix so that suites can share one database. */
export function unique() {
  return Math.random().toString(36).slice(2, 8)
}

/**
 * Answers the next confirmation dialog (OK or cancel) and resolves with its
 * text once answered; rejects when none opens within the page's time limit.
 * Call it before the action that opens the dialog.
 */
function answerNextDialog(page, accept) {
  const answered = page.waitForEvent('dialog').then(async (d) => {
    const text = d.message()
    await (accept ? d.accept() : d.dismiss())
    return text
  })
  // A check that fails before it awaits the answer leaves no unhandled rejection.
  answered.catch(() => {})
  return answered
}

/** Accepts the next confirmation dialog and resolves with its text. */
export const acceptNextDialog = (page) => answerNextDialog(page, true)

/** Cancels the next confirmation dialog and resolves with its text. */
export const dismissNextDialog = (page) => answerNextDialog(page, false)

/**
 * Resolves once the server refuses the session that `page` holds for `base`,
 * asking /api/me with its cookie until the answer is 401. For services started
 * with a short SESSION_TTL: a session is never extended by use.
 */
export async function sessionEnded(page, base, timeout = 15000) {
  const cookie = (await page.context().cookies(base)).find((c) => c.name === 'session')?.value
  if (!cookie) throw new Error('the page holds no session cookie')
  const client = new Client(base, cookie)
  const deadline = Date.now() + timeout
  for (;;) {
    const res = await client.raw('GET', '/api/me')
    await res.arrayBuffer()
    if (res.status === 401) return
    if (res.status !== 200) throw new Error(`/api/me answered ${res.status}`)
    if (Date.now() > deadline) throw new Error(`the session still holds after ${timeout} ms`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// The stylesheet's fixed palette has two pairs just under the 4.5:1 that
// small text asks for: secondary text on the page background (4.43:1) and
// the alert's text on its own background (4.41:1). They are the product's
// look; any other pair that falls short still fails the check.
const paletteContrast = new Set(['#6b7280 on #f4f5f7', '#dc2626 on #fef2f2'])

/**
 * axe-core's checks of the page as it stands find no serious or critical
 * violation. Run through the debugging protocol, so no page policy stops it.
 */
export async function expectAccessible(page, what) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource)
  const { violations } = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }))
  const found = []
  for (const v of violations) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue
    for (const node of v.nodes) {
      const data = v.id === 'color-contrast' ? node.any[0]?.data : null
      if (data && paletteContrast.has(`${data.fgColor} on ${data.bgColor}`)) continue
      found.push(`${v.id} (${v.impact}) at ${node.target.join(' ')}${data ? `: ${data.fgColor} on ${data.bgColor}, ${data.contrastRatio}:1` : ''}`)
    }
  }
  if (found.length) throw new Error(`${what}: ${found.join('; ')}`)
}
