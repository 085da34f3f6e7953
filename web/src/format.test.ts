import { afterEach, describe, expect, it } from 'vitest'
import { ApiError } from './api'
import { errorMessage, formatDate, formatSize, levelLabel } from './format'

describe('formatSize', () => {
  it.each([
    [0, '0 Б'],
    [1, '1 Б'],
    [1023, '1023 Б'],
    [1024, '1.0 КБ'],
    [1536, '1.5 КБ'],
    [10189, '10.0 КБ'],
    [1048575, '1024.0 КБ'],
    [1048576, '1.0 МБ'],
    [5 * 1024 * 1024 + 104858, '5.1 МБ'],
    [1073741824, '1.0 ГБ'],
    [1099511627776, '1.0 ТБ'],
    [1125899906842624, '1024.0 ТБ'],
    [3 * 1125899906842624, '3072.0 ТБ'],
  ])('%i → %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })
})

describe('formatDate', () => {
  const savedTZ = process.env.TZ
  afterEach(() => {
    if (savedTZ === undefined) delete process.env.TZ
    else process.env.TZ = savedTZ
  })

  it.each(['', 'вчера', '2025-13-01T00:00:00Z', 'not a date'])('%j → empty', (text) => {
    expect(formatDate(text)).toBe('')
  })

  it.each([
    ['UTC', '2025-03-01T12:30:00+03:00', '01.03.2025, 09:30:00'],
    ['Europe/Moscow', '2025-03-01T12:30:00+03:00', '01.03.2025, 12:30:00'],
    ['Asia/Vladivostok', '2025-03-01T12:30:00+03:00', '01.03.2025, 19:30:00'],
    ['America/New_York', '2025-03-01T02:05:09Z', '28.02.2025, 21:05:09'],
    ['Europe/Moscow', '2024-12-31T22:00:00Z', '01.01.2025, 01:00:00'],
  ])('in %s, %s → %s', (zone, text, shown) => {
    process.env.TZ = zone
    expect(formatDate(text)).toBe(shown)
  })
})

describe('errorMessage', () => {
  it.each<[unknown, string]>([
    [new Error('сбой'), 'сбой'],
    [new ApiError(403, 'нет доступа'), 'нет доступа'],
    [new TypeError('Failed to fetch'), 'Failed to fetch'],
    ['строка', 'запасной'],
    [undefined, 'запасной'],
    [{ message: 'похоже на ошибку' }, 'запасной'],
  ])('%o', (error, text) => {
    expect(errorMessage(error, 'запасной')).toBe(text)
  })
})

describe('levelLabel', () => {
  it.each([
    [0, 'Нет доступа'],
    [1, 'Просмотр'],
    [2, 'Загрузка'],
    [3, 'Полный доступ'],
    [4, 'Нет доступа'],
    [-1, 'Нет доступа'],
  ])('%i → %s', (level, label) => {
    expect(levelLabel(level)).toBe(label)
  })
})
