import { cleanup, render, screen } from '@testing-library/react'
import { MemoryRouter, useLocation, useNavigationType } from 'react-router'
import { afterEach, expect, it } from 'vitest'
import App from './App'

afterEach(cleanup)

function Where() {
  const { pathname } = useLocation()
  return <output>{`${useNavigationType()} ${pathname}`}</output>
}

it.each([
  ['/', 'POP /'],
  ['/login', 'POP /login'],
  ['/folders/7', 'POP /folders/7'],
  ['/admin', 'POP /admin'],
  ['/folders', 'REPLACE /'],
  ['/folders/7/x', 'REPLACE /'],
  ['/admin/users', 'REPLACE /'],
  ['/nothing', 'REPLACE /'],
])('%s ends at %s', (path, where) => {
  render(
    <MemoryRouter initialEntries={[path]}>
      <App />
      <Where />
    </MemoryRouter>,
  )
  expect(screen.getByRole('status').textContent).toBe(where)
  expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Ларец')
})
