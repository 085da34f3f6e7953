// Runs browser suites in Chromium against the real executable.
//
//   STOWAGE_BIN=build/stowage S3_ENDPOINT=... node tests/e2e/run.mjs [suite ...]
//
// Suites: shell (the page, signing in and out), admin (the administration
// page), files (the folder and file browser). Without arguments: all three.
// Each suite's checks run in fresh browser profiles against one service with
// its own database; S3_* come from the environment (scripts/s3-local).
// E2E_SCREENSHOTS=DIR saves every screen at 1280 and 390 px wide.
import { resolve } from 'node:path'
import { Run, launchBrowser, startService } from './harness.mjs'

const suites = {
  shell: () => import('./shell.mjs'),
  admin: () => import('./admin.mjs'),
  files: () => import('./files.mjs'),
}

const names = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(suites)
for (const n of names) {
  if (!suites[n]) {
    console.error(`unknown suite ${n}; known: ${Object.keys(suites).join(', ')}`)
    process.exit(2)
  }
}
if (!process.env.S3_ENDPOINT) {
  console.error('S3_ENDPOINT is not set (scripts/s3-local start prints the S3_* settings)')
  process.exit(2)
}
const bin = resolve(process.env.STOWAGE_BIN ?? new URL('../../build/stowage', import.meta.url).pathname)

let failed = 0
let passed = 0
const browser = await launchBrowser()
try {
  for (const n of names) {
    console.log(`# ${n}`)
    const service = await startService(bin)
    const run = new Run(browser, service, bin)
    try {
      await (await suites[n]()).default(run)
    } catch (err) {
      run.failed++
      console.log(`FAIL ${n}: ${err instanceof Error ? err.message : err}`)
    } finally {
      await service.stop()
    }
    passed += run.passed
    failed += run.failed
  }
} finally {
  await browser.close()
}
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed ? 1 : 0)
