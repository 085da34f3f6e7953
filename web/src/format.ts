// Formatting shared by the screens.
import { LevelFull, LevelUpload, LevelView } from './api'

const sizeUnits = ['КБ', 'МБ', 'ГБ', 'ТБ']

/** 1536 → "1.5 КБ"; the unit is picked before rounding, so 1048575 → "1024.0 КБ". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} Б`
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(1)} ${sizeUnits[unit]}`
}

/** An RFC 3339 time as local date and time for ru-RU ("01.03.2025, 12:30:00"); "" if unreadable. */
export function formatDate(text: string): string {
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return ''
  return date.toLocaleString('ru-RU')
}

/** Alert text for a caught failure: its message when it is an Error, else the fallback. */
export function errorMessage(error: unknown, fallback: string): string {
  return error instanceof Error ? error.message : fallback
}

/** Permission levels; any level missing here reads as noAccessLabel. */
export const levelLabels: Readonly<Record<number, string>> = {
  [LevelView]: 'Просмотр',
  [LevelUpload]: 'Загрузка',
  [LevelFull]: 'Полный доступ',
}

export const noAccessLabel = 'Нет доступа'

export function levelLabel(level: number): string {
  return levelLabels[level] ?? noAccessLabel
}
