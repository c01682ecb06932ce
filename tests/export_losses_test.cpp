// The kinds of loss from the recorder's file line, as its writer puts them,
// through the exporter's reader into each format's metadata.
#include "Comments.h"
#include "Inputs.h"
#include "LossKinds.h"
#include "Metadata.h"
#include "ReportLines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The recorder's line, as it writes it, read back: each kind of loss
// reaches the GUANO text, the Vorbis comments and the bext description.
TEST(ExportMetadata, LossesByKindFromTheRecordersLine)
{
    FileFigures written;
    written.file = 2;
    written.frames = 28800000;
    written.lost[LossIndex(LossKind::RingFull)] = 5;
    written.lost[LossIndex(LossKind::Overwritten)] = 4032;
    DataFile data;
    ASSERT_TRUE(ParseFileLine(FileLine(written), data.line));
    EXPECT_EQ(FileFieldText(data.line, FieldLostFrames), "4037");
    data.hasLine = true;
    data.runName = "R00003";
    data.name = "D000002";
    data.frames = written.frames;
    const ExportFacts facts = FactsOf(data);
    const auto guano = ParseGuano(GuanoText(facts));
    EXPECT_EQ(guano.at("RECORD|Lost Frames"), "4037");
    EXPECT_EQ(guano.at("RECORD|Lost Frames Ring Full"), "5");
    EXPECT_EQ(guano.at("RECORD|Lost Frames Overwritten"), "4032");
    const auto comments = VorbisComments(facts);
    auto comment = [&comments](const std::string& name) {
        for (const auto& c : comments) {
            if (c.first == name) {
                return c.second;
            }
        }
        return std::string("(none)");
    };
    EXPECT_EQ(comment("RECORD_LOST_RING_FULL"), "5");
    EXPECT_EQ(comment("RECORD_LOST_OVERWRITTEN"), "4032");
    const std::string bext = BextDescription(facts);
    EXPECT_NE(bext.find("; lost frames: ring_full 5, overwritten 4032"), std::string::npos) << bext;

    // A line from before the kinds: not known, and the description says nothing.
    DataFile older;
    ASSERT_TRUE(ParseFileLine("file D000000 frames=10 lost_frames=0", older.line));
    older.hasLine = true;
    const ExportFacts olderFacts = FactsOf(older);
    EXPECT_EQ(ParseGuano(GuanoText(olderFacts)).at("RECORD|Lost Frames Ring Full"), "unknown");
    EXPECT_EQ(BextDescription(olderFacts).find("lost"), std::string::npos);
}

} // namespace
