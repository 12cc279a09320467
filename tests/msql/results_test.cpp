// results_test.cpp --
//
//	What a caller outside the library learns of a handle's rows without
//	reaching into its lists: the width of the row the next fetch gives.

#include "testutil.h"

#include <string>

using fakesrv::FakeServer;

namespace {

class Results : public msqltest::Lib {};

TEST_F(Results, RowWidthFollowsTheCursorOfQueriesAndListings)
{
    FakeServer srv(FakeServer::Unix,
		   "accept\ngreet\n"
		   "expect 3:select a, b, c from t\\n\n"
		   "send 1:3\n"
		   "send 1:a1:b1:c\nsend 1:d-2:1:f\nsend -100:\n"
		   "send 1:t1:a1:11:41:N1:N\nsend 1:t1:b1:11:41:N1:N\nsend 1:t1:c1:11:41:N1:N\n"
		   "send -100:\n"
		   "expect 4:\\n\nsend 2:db\nsend -100:\n"
		   "expect 1:\\n\nexpecteof\n", 5000);
    int sock = msqltest::connectTo(srv);
    ASSERT_GE(sock, 0) << msqlErrMsg;
    ASSERT_EQ(msqlQuery(sock, "select a, b, c from t"), 0) << msqlErrMsg;
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    for (int row = 0; row < 2; row++) {
	EXPECT_EQ(resultRowWidth(res), 3) << row;
	ASSERT_NE(msqlFetchRow(res), nullptr);
    }
    EXPECT_EQ(resultRowWidth(res), -1);
    msqlDataSeek(res, 1);
    EXPECT_EQ(resultRowWidth(res), 3);
    msqlDataSeek(res, 2);
    EXPECT_EQ(resultRowWidth(res), -1);
    msqlFreeResult(res);

    m_result *dbs = msqlListDBs(sock);
    ASSERT_NE(dbs, nullptr) << msqlErrMsg;
    EXPECT_EQ(resultRowWidth(dbs), 1);
    msqlFreeResult(dbs);
    EXPECT_EQ(resultRowWidth(nullptr), -1);
    msqlClose(sock);
    EXPECT_EQ(srv.finish(), "");
}

} // namespace
