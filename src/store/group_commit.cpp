#include "group_commit.h"

GroupCommit::GroupCommit(ServiceDb& db, int interval_ms, QObject* parent)
    : QObject(parent)
    , db_(db)
{
    timer_.setSingleShot(true);
    timer_.setInterval(interval_ms);
    connect(&timer_, &QTimer::timeout, this, &GroupCommit::commit);
    db_.set_before_write([this] { open(); });
}

GroupCommit::~GroupCommit()
{
    db_.set_before_write(nullptr);
    commit();
}

void GroupCommit::open()
{
    // Inside a caller's batch too: that batch then nests in this transaction and commits with it.
    if (batch_)
        return;
    batch_.emplace(db_);
    timer_.start();
}

void GroupCommit::commit()
{
    timer_.stop();
    batch_.reset();
}
