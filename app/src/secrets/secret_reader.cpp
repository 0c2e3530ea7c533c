#include "app/src/secrets/secret_reader.hpp"

#include "app/src/secrets/secret_store.hpp"

namespace zelto::secrets {
namespace {

class StoreSecretReader final : public SecretReader {
 public:
  explicit StoreSecretReader(SecretStore& store) : store_(store) {}

  std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name) override {
    return store_.read_secret(name);
  }
  std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name) override {
    return store_.read_secret_meta(name);
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    return store_.read_session_secret();
  }

 private:
  SecretStore& store_;
};

}  // namespace

std::shared_ptr<SecretReader> process_secret_reader() {
  return std::make_shared<StoreSecretReader>(process_secret_store());
}

std::shared_ptr<SecretReader> store_secret_reader(SecretStore& store) {
  return std::make_shared<StoreSecretReader>(store);
}

}  // namespace zelto::secrets
