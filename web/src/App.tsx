import { Navigate, Outlet, Route, Routes } from 'react-router'

// Stand-ins until the real screens land: the sign-in page, and the signed-in
// frame with its three screens as child routes of "/".
function Placeholder() {
  return <h1>Ларец</h1>
}

function Frame() {
  return (
    <main>
      <Outlet />
    </main>
  )
}

export default function App() {
  return (
    <Routes>
      <Route path="/login" element={<Placeholder />} />
      <Route path="/" element={<Frame />}>
        <Route index element={<Placeholder />} />
        <Route path="folders/:id" element={<Placeholder />} />
        <Route path="admin" element={<Placeholder />} />
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  )
}
