/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'

// The server embeds dist/ and serves index.html plus exactly one script and
// one stylesheet under assets/. Fail the build instead of shipping a tree the
// server does not expect (an extra chunk from a dynamic import, a source map,
// an emitted image, ...).
function singleBundle(): Plugin {
  return {
    name: 'stowage:single-bundle',
    apply: 'build',
    enforce: 'post',
    writeBundle(_options, bundle) {
      const names = Object.keys(bundle).sort()
      const js = names.filter((n) => /^assets\/index-[\w-]+\.js$/.test(n))
      const css = names.filter((n) => /^assets\/index-[\w-]+\.css$/.test(n))
      const expected = [...css, 'index.html', ...js].sort()
      if (js.length !== 1 || css.length !== 1 || names.join('\n') !== expected.join('\n')) {
        this.error(`unexpected build output: ${names.join(', ')}`)
      }
    },
  }
}

export default defineConfig({
  plugins: [react(), singleBundle()],
  build: {
    sourcemap: false,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    unstubGlobals: true,
  },
})
