// Administration: accounts, folders and the levels users hold on folders.
#include "internal/httpapi/admin.h"

#include "internal/base/crypto.h"
#include "internal/base/password.h"
#include "internal/base/text.h"
#include "internal/httpapi/api.h"
#include "internal/httpapi/middleware.h"
#include "internal/httpapi/respond.h"

namespace stowage::httpapi {

namespace {

constexpr std::string_view kBadID = "некорректный id";
constexpr std::string_view kUserNotFound = "пользователь не найден";
constexpr std::string_view kFolderNotFound = "папка не найдена";

struct adminUserDTO {
  int64_t ID;
  std::string Username;
  std::string Role;
  Time CreatedAt;
};

void toJSON(JsonWriter& w, const adminUserDTO& u) {
  w.beginObject().key("id").value(u.ID).key("username").value(u.Username).key("role").value(u.Role);
  w.key("createdAt").value(u.CreatedAt).endObject();
}

adminUserDTO toDTO(store::User u) { return adminUserDTO{u.ID, std::move(u.Username), std::move(u.Role), u.CreatedAt}; }

struct folderDTO {
  int64_t ID;
  std::string Name;
  std::string Prefix;
  Time CreatedAt;
};

void toJSON(JsonWriter& w, const folderDTO& f) {
  w.beginObject().key("id").value(f.ID).key("name").value(f.Name).key("prefix").value(f.Prefix);
  w.key("createdAt").value(f.CreatedAt).endObject();
}

folderDTO toDTO(store::Folder f) { return folderDTO{f.ID, std::move(f.Name), std::move(f.Prefix), f.CreatedAt}; }

struct permissionDTO {
  int64_t UserID;
  std::string Username;
  int Level;
};

void toJSON(JsonWriter& w, const permissionDTO& p) {
  w.beginObject().key("userId").value(p.UserID).key("username").value(p.Username).key("level").value(p.Level);
  w.endObject();
}

// The whole name is 3 to 32 of a-z, 0-9, ".", "_" and "-". Every allowed
// character is one byte, so counting bytes counts characters.
bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::string slugify(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    i += decodeRune(name, i, r);  // an invalid byte reads as U+FFFD: a separator
    char c = lowerToASCII(r);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "folder" : out;
}

Result<std::string> randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexLower(*bytes);
}

Task<void> createFolderUnderFreshPrefix(http::ResponseWriter& w, http::Request& r, store::Store& st, std::string name,
                                        std::string slug, SuffixSource suffix) {
  for (int attempt = 0; attempt < kPrefixAttempts; ++attempt) {
    auto hex = suffix();
    if (!hex) co_return answerFailure(w, r, hex.error(), "admin: random");
    std::string prefix = slug + "-" + *hex;
    auto folder = co_await st.CreateFolder(r.ctx, name, prefix);
    if (folder) co_return writeJSON(w, 201, toDTO(std::move(*folder)));
    if (!folder.error().is(store::ErrUnique)) co_return answerFailure(w, r, folder.error(), "admin: создать папку");
  }
  writeErr(w, 409, "не удалось сгенерировать префикс, попробуйте ещё раз");
}

Task<void> API::handleAdminListUsers(http::ResponseWriter& w, http::Request& r) const {
  auto users = co_await st->ListUsers(r.ctx);
  if (!users) co_return answerFailure(w, r, users.error(), "admin: список пользователей");
  std::vector<adminUserDTO> out;
  out.reserve(users->size());
  for (auto& u : *users) out.push_back(toDTO(std::move(u)));
  writeJSON(w, 200, out);
}

Task<void> API::handleAdminCreateUser(http::ResponseWriter& w, http::Request& r) const {
  std::string username, password, role;
  std::vector<JSONField> fields{{"username", &username}, {"password", &password}, {"role", &role}};
  if (!co_await readJSON(r, fields)) co_return writeErr(w, 400, kBadRequest);
  if (!validUsername(username)) co_return writeErr(w, 400, "логин: 3–32 символа, только латиница, цифры, . _ -");
  if (password.size() < 8) co_return writeErr(w, 400, "пароль: минимум 8 символов");
  if (role != "admin" && role != "user") co_return writeErr(w, 400, "роль: admin или user");

  auto hash = co_await hashPasswordAsync(r.ctx, std::move(password));
  if (!hash) co_return answerFailure(w, r, hash.error(), "admin: хеш пароля");
  auto user = co_await st->CreateUser(r.ctx, username, *hash, role);
  if (!user)
    co_return answerFailure(w, r, user.error(), "admin: создать пользователя",
                            {{store::ErrUnique, 409, "пользователь с таким логином уже существует"}});
  writeJSON(w, 201, toDTO(std::move(*user)));
}

Task<void> API::handleAdminDeleteUser(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(r);
  if (!id) co_return writeErr(w, 400, kBadID);
  if (*id == UserFrom(r)->ID) co_return writeErr(w, 400, "нельзя удалить себя");

  auto target = co_await st->GetUserByID(r.ctx, *id);
  if (!target)
    co_return answerFailure(w, r, target.error(), "admin: получить пользователя",
                            {{store::ErrNotFound, 404, kUserNotFound}});
  // The administrator count and the deletion are one step in the store: two
  // administrators deleting each other at once cannot both succeed.
  auto deleted = co_await st->DeleteUserUnlessLastAdmin(r.ctx, *id);
  if (!deleted)
    co_return answerFailure(w, r, deleted.error(), "admin: удалить пользователя",
                            {{store::ErrLastAdmin, 409, "нельзя удалить последнего администратора"},
                             {store::ErrNotFound, 404, kUserNotFound}});
  w.writeHeader(204);
}

Task<void> API::handleAdminListFolders(http::ResponseWriter& w, http::Request& r) const {
  auto folders = co_await st->ListFolders(r.ctx);
  if (!folders) co_return answerFailure(w, r, folders.error(), "admin: список папок");
  std::vector<folderDTO> out;
  out.reserve(folders->size());
  for (auto& f : *folders) out.push_back(toDTO(std::move(f)));
  writeJSON(w, 200, out);
}

Task<void> API::handleAdminCreateFolder(http::ResponseWriter& w, http::Request& r) const {
  std::string name;
  std::vector<JSONField> fields{{"name", &name}};
  if (!co_await readJSON(r, fields)) co_return writeErr(w, 400, kBadRequest);
  std::string trimmed(trimUnicodeSpace(name));
  size_t length = countRunes(trimmed);
  if (length < 1 || length > 100) co_return writeErr(w, 400, "название: от 1 до 100 символов");
  std::string slug = slugify(trimmed);
  co_await createFolderUnderFreshPrefix(w, r, *st, std::move(trimmed), std::move(slug), [] { return randomHex(3); });
}

Task<std::optional<store::Folder>> API::adminFolder(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(r);
  if (!id) {
    writeErr(w, 400, kBadID);
    co_return std::nullopt;
  }
  auto folder = co_await st->GetFolder(r.ctx, *id);
  if (!folder) {
    answerFailure(w, r, folder.error(), "admin: получить папку", {{store::ErrNotFound, 404, kFolderNotFound}});
    co_return std::nullopt;
  }
  co_return std::move(*folder);
}

Task<void> API::handleAdminDeleteFolder(http::ResponseWriter& w, http::Request& r) const {
  auto folder = co_await adminFolder(w, r);
  if (!folder) co_return;
  auto objects = co_await s3->List(r.ctx, folder->Prefix);
  if (!objects) co_return answerFailure(w, r, objects.error(), "admin: листинг папки");
  if (!objects->empty()) co_return writeErr(w, 409, "папка не пуста");
  if (auto deleted = co_await st->DeleteFolder(r.ctx, folder->ID); !deleted)
    co_return answerFailure(w, r, deleted.error(), "admin: удалить папку", {{store::ErrNotFound, 404, kFolderNotFound}});
  w.writeHeader(204);
}

Task<void> API::handleAdminFolderPermissions(http::ResponseWriter& w, http::Request& r) const {
  auto folder = co_await adminFolder(w, r);
  if (!folder) co_return;
  auto permissions = co_await st->ListPermissionsForFolder(r.ctx, folder->ID);
  if (!permissions) co_return answerFailure(w, r, permissions.error(), "admin: права папки");
  std::vector<permissionDTO> out;
  out.reserve(permissions->size());
  for (auto& p : *permissions) out.push_back(permissionDTO{p.UserID, std::move(p.Username), p.Level});
  writeJSON(w, 200, out);
}

Task<void> API::handleAdminSetPermission(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(r);
  if (!id) co_return writeErr(w, 400, kBadID);
  int64_t userID = 0, level = 0;
  std::vector<JSONField> fields{{"userId", &userID}, {"level", &level}};
  if (!co_await readJSON(r, fields)) co_return writeErr(w, 400, kBadRequest);
  if (level < 0 || level > store::LevelFull) co_return writeErr(w, 400, "уровень: от 0 до 3");

  auto folder = co_await st->GetFolder(r.ctx, *id);
  if (!folder)
    co_return answerFailure(w, r, folder.error(), "admin: получить папку", {{store::ErrNotFound, 404, kFolderNotFound}});
  auto user = co_await st->GetUserByID(r.ctx, userID);
  if (!user)
    co_return answerFailure(w, r, user.error(), "admin: получить пользователя",
                            {{store::ErrNotFound, 404, kUserNotFound}});
  if (auto set = co_await st->SetPermission(r.ctx, *id, userID, static_cast<int>(level)); !set)
    co_return answerFailure(w, r, set.error(), "admin: выдать права");
  w.writeHeader(204);
}

}  // namespace stowage::httpapi
