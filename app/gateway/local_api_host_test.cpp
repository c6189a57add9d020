// Name matching and lookup of the API's models.
#include "app/gateway/local_api_host.h"

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// Sets only the three names and the kind; loaded, size and the optional fields keep their
// defaults, as the lookups tested here are about names and kinds.
ApiModel model(QString apiId, QString modelId, QString name, ApiModelKind kind = ApiModelKind::text) {
    ApiModel entry;
    entry.apiId = std::move(apiId);
    entry.modelId = std::move(modelId);
    entry.name = std::move(name);
    entry.kind = kind;
    return entry;
}

TEST(ApiModel, FindsByNameIdAndLatest) {
    // Two names that differ only in case list under their ids; the name rule finds the first.
    const std::vector<ApiModel> models = {
        model("m-1", "m-1", "Qwen"),
        model("m-2", "m-2", "qwen"),
        model("llama3", "m-3", "llama3"),
        model("embed", "m-4", "embed", ApiModelKind::embedding),
        model("M-5", "M-5", "Pic", ApiModelKind::image),
    };
    // One lookup and the model id it must give; `requested` is Json rather than text so that a
    // number and a missing value can be tried too.
    struct Case {
        const char* name;
        Json requested;
        ApiModelKind kind;
        const char* found;  // model id, or nullptr
    };
    // "llama3:latest" loses its tag and equals the API id "llama3", while "llama3:8b" keeps its
    // tag and equals nothing. "QWEN" fits the names of m-1 and m-2 alike, so list order decides
    // for m-1.
    const Case cases[] = {
        {"plain name", "llama3", ApiModelKind::text, "m-3"},
        {"with latest", "llama3:latest", ApiModelKind::text, "m-3"},
        {"upper case with blanks", "  LLAMA3 ", ApiModelKind::text, "m-3"},
        {"other tag", "llama3:8b", ApiModelKind::text, nullptr},
        {"by model id", "m-3", ApiModelKind::text, "m-3"},
        {"same name other case", "QWEN", ApiModelKind::text, "m-1"},
        {"second by its id", "m-2", ApiModelKind::text, "m-2"},
        {"id compared exactly", "m-5", ApiModelKind::image, "M-5"},  // its API id is the id
        {"model id in upper case", "M-3", ApiModelKind::text, "m-3"},
        {"wrong kind", "embed", ApiModelKind::text, nullptr},
        {"embedding", "embed", ApiModelKind::embedding, "m-4"},
        {"blank", "  ", ApiModelKind::text, nullptr},
        {"not text", 12, ApiModelKind::text, nullptr},
        {"missing", Json(), ApiModelKind::text, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = findApiModel(models, c.requested, c.kind);
        EXPECT_EQ(found ? found->modelId.toStdString() : std::string("<none>"), c.found ? c.found : "<none>");
    }
}

}  // namespace
}  // namespace vorblen
