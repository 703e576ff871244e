// The two pairs of commands check their inputs in different orders: the RAW
// copy tests the count of names before it looks at the folders, the pick
// ratings open the folder first, then test the names and the stars.
#include "core/raws/copy.hpp"
#include "core/raws/review.hpp"
#include "core/xmp/ratings.hpp"
#include "src/commands/table.hpp"

namespace app {
namespace {

// All three arguments are read before anything is queued on the pool; the task takes them by move,
// so it owns its copies after this function returns.
void cmd_preview_selected_raws(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  auto destination = ARG(ctx, ctx.args.path("destination"));
  auto filenames = ARG(ctx, ctx.args.text_list("filenames"));
  ctx.pool([source = std::move(source), destination = std::move(destination),
            filenames = std::move(filenames)]() -> uc::Result<uc::Json> {
    // The blocking preview runs inside the pool task. TRY hands a failure back as the task's
    // result, so the review is only turned into JSON on success.
    const uc::raws::Review review = TRY(uc::raws::preview_selected_raws_blocking(source, destination, filenames));
    return uc::raws::review_to_json(review);
  });
}

void cmd_copy_selected_raws(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  auto destination = ARG(ctx, ctx.args.path("destination"));
  auto filenames = ARG(ctx, ctx.args.text_list("filenames"));
  // The review is read with review_from_json, the counterpart of the review_to_json that the
  // preview answers with.
  auto review = ARG(ctx, ctx.args.record("review", uc::raws::review_from_json));
  ctx.pool([source = std::move(source), destination = std::move(destination), filenames = std::move(filenames),
            review = std::move(review)]() -> uc::Result<uc::Json> {
    const uc::raws::RawCopyResult r = TRY(uc::raws::copy_selected_raws_blocking(source, destination, filenames, review));
    return uc::raws::to_json(r);
  });
}

void cmd_preview_pick_ratings(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  auto filenames = ARG(ctx, ctx.args.text_list("filenames"));
  auto rating = ARG(ctx, ctx.args.rating("rating"));
  // The rating is captured by copy; the source and names are moved in.
  ctx.pool([source = std::move(source), filenames = std::move(filenames), rating]() -> uc::Result<uc::Json> {
    const uc::xmp::RatingPreview p = TRY(uc::xmp::preview_pick_ratings_blocking(source, filenames, rating));
    return uc::xmp::to_json(p);
  });
}

void cmd_write_pick_ratings(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  auto filenames = ARG(ctx, ctx.args.text_list("filenames"));
  auto rating = ARG(ctx, ctx.args.rating("rating"));
  ctx.pool([source = std::move(source), filenames = std::move(filenames), rating]() -> uc::Result<uc::Json> {
    // The write shares its arguments and capture pattern with the preview above; only the blocking
    // call and its result type differ.
    const uc::xmp::RatingResult r = TRY(uc::xmp::write_pick_ratings_blocking(source, filenames, rating));
    return uc::xmp::to_json(r);
  });
}

}  // namespace

CommandTable raws_commands() {
  // The array is static, so the CommandTable returned from it stays valid after the call.
  // table.cpp copies these entries into the joined table in this order.
  static constexpr CommandEntry kTable[] = {
      {"preview_selected_raws", cmd_preview_selected_raws},
      {"copy_selected_raws", cmd_copy_selected_raws},
      {"preview_pick_ratings", cmd_preview_pick_ratings},
      {"write_pick_ratings", cmd_write_pick_ratings},
  };
  return kTable;
}

}  // namespace app
