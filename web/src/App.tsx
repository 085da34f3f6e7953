import { Navigate, Route, Routes } from 'react-router'
import AppLayout from './components/AppLayout'
import AuthGuard from './components/AuthGuard'
import AdminPage from './pages/AdminPage'
import FolderPage from './pages/FolderPage'
import FoldersPage from './pages/FoldersPage'
import LoginPage from './pages/LoginPage'

export default function App() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route
        path="/"
        element={
          <AuthGuard>
            <AppLayout />
          </AuthGuard>
        }
      >
        <Route index element={<FoldersPage />} />
        <Route path="folders/:id" element={<FolderPage />} />
        <Route path="admin" element={<AdminPage />} />
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  )
}
