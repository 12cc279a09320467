// query_test.cpp --
//
//	Queries, the pending result, result handles, catalog listings and the
//	administration requests, against the scripted fake server.

#include "testutil.h"

#include <cstring>

using msqltest::Lib;
using fakesrv::FakeServer;

namespace {

class Query : public Lib {};

TEST_F(Query, WholeRoadOfOneQuery)
{
    FakeServer srv(FakeServer::Unix,
	"accept\ngreet\n"
	"expect 2:test\\n\nsend 0:\n"
	"expect 3:select a, b from t\\n\n"
	"send 1:2\n"
	"send 2:ab-2:\nsend 1:x0:\nsend -100:\n"
	"send 1:t1:a1:11:41:N1:N\nsend 1:t1:b1:21:81:Y1:Y\nsend -100:\n"
	"expect 1:\\n\nexpecteof\n");
    int sock = msqltest::connectTo(srv);
    ASSERT_GE(sock, 0) << msqlErrMsg;
    ASSERT_EQ(msqlSelectDB(sock, "test"), 0) << msqlErrMsg;
    ASSERT_EQ(msqlQuery(sock, "select a, b from t"), 0) << msqlErrMsg;
    m_result *res = msqlStoreResult();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->numRows, 2);
    EXPECT_EQ(res->numFields, 2);
    m_row row = msqlFetchRow(res);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], "ab");
    EXPECT_EQ(row[1], nullptr);
    row = msqlFetchRow(res);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row[0], "x");
    EXPECT_STREQ(row[1], "");
    EXPECT_EQ(msqlFetchRow(res), nullptr);
    m_field *f = msqlFetchField(res);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->table, "t");
    EXPECT_STREQ(f->name, "a");
    EXPECT_EQ(f->type, 1);
    EXPECT_EQ(f->length, 4);
    EXPECT_EQ(f->flags, 0);
    f = msqlFetchField(res);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "b");
    EXPECT_EQ(f->type, 2);
    EXPECT_EQ(f->length, 8);
    EXPECT_EQ(f->flags, 3);
    EXPECT_EQ(msqlFetchField(res), nullptr);
    msqlFreeResult(res);
    msqlClose(sock);
    EXPECT_EQ(srv.finish(), "");
}

}  // namespace
