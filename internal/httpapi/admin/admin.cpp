/*
 * Serves the administration routes for users, folders and folder permissions. A handler checks the
 * path id and the JSON body first, then calls the store, and answers with JSON or an empty 204.
 * Expected refusals go through kRefusals, which maps an error value to a status and message, while
 * failures with no such meaning go to answerFailure. Folder creation is split out into
 * createFolderUnderFreshPrefix, which takes its source of random suffixes as a parameter, and
 * folderOfRoute is the shared lookup for two of the folder routes.
 */
#include "internal/httpapi/admin/admin.h"

#include "internal/base/crypto.h"
#include "internal/base/password.h"
#include "internal/base/text.h"
#include "internal/httpapi/routing/respond.h"
#include "internal/httpapi/session/session.h"

namespace stowage::httpapi {

namespace {

// These values identify a refusal inside this code, and kRefusals pairs each with its status and
// reply text. They are defined above the table because objects in one source file are initialized
// in order and the table is built from them.
const Error ErrBadUsername = Error::make("bad user name");
const Error ErrShortPassword = Error::make("short password");
const Error ErrBadRole = Error::make("bad role");
const Error ErrSelf = Error::make("deleting oneself");
const Error ErrBadFolderName = Error::make("bad folder name");
const Error ErrFolderNotEmpty = Error::make("folder not empty");
const Error ErrPrefixesTaken = Error::make("every prefix drawn was taken");
const Error ErrBadLevel = Error::make("bad level");

// Everything the administration routes refuse.
const RefusalTable kRefusals({
    {ErrBadID, 400, kBadID},
    {ErrUnreadableBody, 400, kBadRequest},
    {ErrBadUsername, 400, "логин: 3–32 символа, только латиница, цифры, . _ -"},
    {ErrShortPassword, 400, "пароль: минимум 8 символов"},
    {ErrBadRole, 400, "роль: admin или user"},
    {ErrBadFolderName, 400, "название: от 1 до 100 символов"},
    // Only a folder's name can hold a NUL character here, which PostgreSQL
    // cannot store: for that database such a name is not a valid one.
    {store::ErrUnstorableText, 400, "название: от 1 до 100 символов"},
    {ErrBadLevel, 400, "уровень: от 0 до 3"},
    {ErrSelf, 400, "нельзя удалить себя"},
    {store::ErrUserNotFound, 404, "пользователь не найден"},
    {store::ErrFolderNotFound, 404, "папка не найдена"},
    {store::ErrUnique, 409, "пользователь с таким логином уже существует"},
    {store::ErrLastAdmin, 409, "нельзя удалить последнего администратора"},
    {ErrFolderNotEmpty, 409, "папка не пуста"},
    {ErrPrefixesTaken, 409, "не удалось сгенерировать префикс, попробуйте ещё раз"},
});

// Has only the fields meant for the reply, so whatever else a stored user holds does not reach the
// client.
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

// Takes the record by value so that its strings can be moved out; callers pass records they no
// longer need.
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
  // Upper case is refused, not folded: "Admin" fails while "admin" passes.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

// Turns each run of characters other than a-z and 0-9, after lowering, into one "-", with none at
// either end. "My  Files!" becomes "my-files", and a name that leaves nothing, such as "--",
// becomes "folder".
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

// The argument counts bytes, and each byte becomes two digits, so randomHex(3) gives six.
Result<std::string> randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexLower(*bytes);
}

// Draws a suffix, tries to insert the folder and starts again only when the prefix is already
// taken. Letting the store detect the clash avoids a gap between a check and the insert. With slug
// "docs" and suffix "0a1b2c" the prefix is "docs-0a1b2c". The strings are taken by value so that
// they live in the coroutine across its suspensions.
Task<void> createFolderUnderFreshPrefix(http::ResponseWriter& w, http::Request& r, store::Store& st, std::string name,
                                        std::string slug, SuffixSource suffix) {
  for (int attempt = 0; attempt < kPrefixAttempts; ++attempt) {
    auto hex = suffix();
    if (!hex) co_return answerFailure(w, r, hex.error(), "admin: random");
    std::string prefix = slug + "-" + *hex;
    // The name is passed without being moved, since another attempt may need it.
    auto folder = co_await st.CreateFolder(r.ctx, name, prefix);
    if (folder) co_return writeJSON(w, 201, toDTO(std::move(*folder)));
    // A taken prefix is the one unique value of a folder.
    if (!folder.error().is(store::ErrUnique))
      co_return kRefusals.answer(w, r, folder.error(), "admin: создать папку");
  }
  // Has an error of its own because the table's text for store::ErrUnique speaks of a user's
  // login, which would be wrong for a folder.
  kRefusals.refuse(w, r, ErrPrefixesTaken);
}

Task<void> AdminRoutes::listUsers(http::ResponseWriter& w, http::Request& r) const {
  auto users = co_await st_.ListUsers(r.ctx);
  if (!users) co_return answerFailure(w, r, users.error(), "admin: список пользователей");
  std::vector<adminUserDTO> out;
  out.reserve(users->size());
  for (auto& u : *users) out.push_back(toDTO(std::move(u)));
  writeJSON(w, 200, out);
}

Task<void> AdminRoutes::createUser(http::ResponseWriter& w, http::Request& r) const {
  std::string username, password, role;
  // The fields point at the locals above, which must stay alive until readJSON has finished.
  std::vector<JSONField> fields{{"username", &username}, {"password", &password}, {"role", &role}};
  if (!co_await readJSON(r, fields)) co_return kRefusals.refuse(w, r, ErrUnreadableBody);
  if (!validUsername(username)) co_return kRefusals.refuse(w, r, ErrBadUsername);
  if (password.size() < 8) co_return kRefusals.refuse(w, r, ErrShortPassword);
  if (role != "admin" && role != "user") co_return kRefusals.refuse(w, r, ErrBadRole);
  // bcrypt reads the password as a C string: one with a NUL could never be
  // typed again as it was given.
  if (password.find('\0') != std::string::npos) co_return kRefusals.refuse(w, r, ErrUnreadableBody);

  // Hashing is deliberately costly work, so it comes after the checks that need no store. The
  // password is moved away here and must not be used below.
  auto hash = co_await hashPasswordAsync(r.ctx, std::move(password));
  if (!hash) co_return answerFailure(w, r, hash.error(), "admin: хеш пароля");
  // There is no prior lookup of the name: a duplicate comes back from the store as ErrUnique and
  // is answered with 409.
  auto user = co_await st_.CreateUser(r.ctx, username, *hash, role);
  if (!user) co_return kRefusals.answer(w, r, user.error(), "admin: создать пользователя");
  writeJSON(w, 201, toDTO(std::move(*user)));
}

Task<void> AdminRoutes::deleteUser(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(r);
  if (!id) co_return kRefusals.refuse(w, r, ErrBadID);
  // Dereferences the session's user, so this route needs a signed-in user attached to the request
  // before it runs.
  if (*id == UserFrom(r)->ID) co_return kRefusals.refuse(w, r, ErrSelf);

  // The record itself is not used. The lookup lets an unknown id be answered with 404 before the
  // deletion is tried.
  auto target = co_await st_.GetUserByID(r.ctx, *id);
  if (!target) co_return kRefusals.answer(w, r, target.error(), "admin: получить пользователя");
  // The administrator count and the deletion are one step in the store: two
  // administrators deleting each other at once cannot both succeed.
  auto deleted = co_await st_.DeleteUserUnlessLastAdmin(r.ctx, *id);
  if (!deleted) co_return kRefusals.answer(w, r, deleted.error(), "admin: удалить пользователя");
  w.writeHeader(204);
}

Task<void> AdminRoutes::listFolders(http::ResponseWriter& w, http::Request& r) const {
  auto folders = co_await st_.ListFolders(r.ctx);
  if (!folders) co_return answerFailure(w, r, folders.error(), "admin: список папок");
  std::vector<folderDTO> out;
  out.reserve(folders->size());
  for (auto& f : *folders) out.push_back(toDTO(std::move(f)));
  writeJSON(w, 200, out);
}

Task<void> AdminRoutes::createFolder(http::ResponseWriter& w, http::Request& r) const {
  std::string name;
  std::vector<JSONField> fields{{"name", &name}};
  if (!co_await readJSON(r, fields)) co_return kRefusals.refuse(w, r, ErrUnreadableBody);
  std::string trimmed(trimUnicodeSpace(name));
  // Counted after trimming and in characters, not bytes, so a name made only of blanks has length
  // 0 and is refused, while 100 Cyrillic letters are accepted.
  size_t length = countRunes(trimmed);
  if (length < 1 || length > 100) co_return kRefusals.refuse(w, r, ErrBadFolderName);
  std::string slug = slugify(trimmed);
  co_await createFolderUnderFreshPrefix(w, r, st_, std::move(trimmed), std::move(slug), [] { return randomHex(3); });
}

// An empty result means that the reply has already been written, so the caller must simply return.
// Writing another answer would be a second reply to the same request.
Task<std::optional<store::Folder>> AdminRoutes::folderOfRoute(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(r);
  if (!id) {
    kRefusals.refuse(w, r, ErrBadID);
    co_return std::nullopt;
  }
  auto folder = co_await st_.GetFolder(r.ctx, *id);
  if (!folder) {
    kRefusals.answer(w, r, folder.error(), "admin: получить папку");
    co_return std::nullopt;
  }
  co_return std::move(*folder);
}

Task<void> AdminRoutes::deleteFolder(http::ResponseWriter& w, http::Request& r) const {
  auto folder = co_await folderOfRoute(w, r);
  if (!folder) co_return;
  // Contents are looked up by the folder's prefix before its record is removed, since the record
  // is what ties that prefix to a folder.
  auto objects = co_await objects_.List(r.ctx, folder->Prefix);
  if (!objects) co_return answerFailure(w, r, objects.error(), "admin: листинг папки");
  if (!objects->empty()) co_return kRefusals.refuse(w, r, ErrFolderNotEmpty);
  if (auto deleted = co_await st_.DeleteFolder(r.ctx, folder->ID); !deleted)
    co_return kRefusals.answer(w, r, deleted.error(), "admin: удалить папку");
  w.writeHeader(204);
}

Task<void> AdminRoutes::folderPermissions(http::ResponseWriter& w, http::Request& r) const {
  auto folder = co_await folderOfRoute(w, r);
  if (!folder) co_return;
  auto permissions = co_await st_.ListPermissionsForFolder(r.ctx, folder->ID);
  if (!permissions) co_return answerFailure(w, r, permissions.error(), "admin: права папки");
  std::vector<permissionDTO> out;
  out.reserve(permissions->size());
  for (auto& p : *permissions) out.push_back(permissionDTO{p.UserID, std::move(p.Username), p.Level});
  writeJSON(w, 200, out);
}

Task<void> AdminRoutes::setPermission(http::ResponseWriter& w, http::Request& r) const {
  // Does not use folderOfRoute, because the body is read and checked between parsing the id and
  // looking up the folder.
  auto id = pathID(r);
  if (!id) co_return kRefusals.refuse(w, r, ErrBadID);
  int64_t userID = 0, level = 0;
  std::vector<JSONField> fields{{"userId", &userID}, {"level", &level}};
  if (!co_await readJSON(r, fields)) co_return kRefusals.refuse(w, r, ErrUnreadableBody);
  // The range is checked on the 64-bit value, before the cast to int below. A level of 4294967297
  // would otherwise typically narrow to 1 and be stored as valid.
  if (level < 0 || level > store::LevelFull) co_return kRefusals.refuse(w, r, ErrBadLevel);

  auto folder = co_await st_.GetFolder(r.ctx, *id);
  if (!folder) co_return kRefusals.answer(w, r, folder.error(), "admin: получить папку");
  // Looking up the folder and the user separately lets the 404 say which of the two is missing.
  auto user = co_await st_.GetUserByID(r.ctx, userID);
  if (!user) co_return kRefusals.answer(w, r, user.error(), "admin: получить пользователя");
  // The user or the folder may have been deleted since they were looked up.
  if (auto set = co_await st_.SetPermission(r.ctx, *id, userID, static_cast<int>(level)); !set)
    co_return kRefusals.answer(w, r, set.error(), "admin: выдать права");
  w.writeHeader(204);
}

}  // namespace stowage::httpapi
