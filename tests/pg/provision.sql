-- A PostgreSQL database of a test's own for msqlgate's catalog, the one
-- provisioning that the C++ harness (tests/server/gate_harness.cpp) and
-- the Tcl suites' wrapper (gate-on-pg.sh) share.  :"name" is both the
-- database's name and its owner role's, an ordinary role that may make
-- roles and databases: what a real installation gives the server.  The
-- collation sorts 'a' before 'B', as many real databases do: the server
-- must not depend on the database's own.  One statement a line.
CREATE ROLE :"name" LOGIN CREATEROLE CREATEDB;
CREATE DATABASE :"name" OWNER :"name" TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US';
