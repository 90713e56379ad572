#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/test_util.hpp"

namespace tavro {
namespace {

using test::ScopedEnv;

TEST(Settings, EnvironmentOverridesDefaultUnlessEmpty) {
    {
        ScopedEnv e("TAVRO_GEOIP_URL", std::nullopt);
        EXPECT_FALSE(settings::Get(settings::kGeoipUrl).empty());
    }
    {
        ScopedEnv e("TAVRO_GEOIP_URL", "");
        EXPECT_NE(settings::Get(settings::kGeoipUrl), "");
    }
    {
        ScopedEnv e("TAVRO_GEOIP_URL", "http://127.0.0.1:9/geo.mmdb.gz");
        EXPECT_EQ(settings::Get(settings::kGeoipUrl), "http://127.0.0.1:9/geo.mmdb.gz");
    }
    EXPECT_EQ(settings::Get("TAVRO_NO_SUCH_SETTING"), "");
}

TEST(Settings, ListsAreTrimmedAndSkipEmptyItems) {
    ScopedEnv e("TAVRO_REGISTRY_URLS", " http://a/ ,,http://b/,  ");
    EXPECT_EQ(settings::GetList(settings::kRegistryUrls),
              (std::vector<std::string>{"http://a/", "http://b/"}));
}

TEST(Settings, IntegersFallBackToDefaultWhenMalformed) {
    {
        ScopedEnv e("TAVRO_CONTROL_PORT", "18080");
        EXPECT_EQ(settings::GetInt(settings::kControlPort), 18080);
    }
    {
        ScopedEnv e("TAVRO_CONTROL_PORT", "80x");
        EXPECT_EQ(settings::GetInt(settings::kControlPort), 1777);
    }
}

TEST(Settings, EveryNameIsUniqueAndDocumented) {
    std::string docs = test::ReadFile(std::string(TAVRO_SOURCE_ROOT) + "docs/settings.md");
    ASSERT_FALSE(docs.empty());
    std::set<std::string_view> seen;
    for (const auto& s : settings::All()) {
        EXPECT_TRUE(seen.insert(s.name).second) << s.name;
        EXPECT_TRUE(s.name.starts_with("TAVRO_")) << s.name;
        EXPECT_NE(docs.find("`" + std::string(s.name) + "`"), std::string::npos)
            << s.name << " is missing from docs/settings.md";
    }
}

}  // namespace
}  // namespace tavro
