-- The undo journal of an ODBC data source that is not a file, in plain SQL types; its administrator creates it once,
-- beside CLIENTES, and gives the program's user SELECT, INSERT and UPDATE on it (and INSERT on CLIENTES, to bring a
-- deleted client back). Where a wide CLIENTES needs more, RECORD may be the database's long text type instead (TEXT,
-- MEMO, NVARCHAR(MAX)...).
CREATE TABLE "VESK_DIARIO" (
    "ID" INTEGER NOT NULL PRIMARY KEY,
    "AT_UTC" VARCHAR(20) NOT NULL,      -- when, in UTC, as ISO 8601
    "HOST" VARCHAR(255) NOT NULL,       -- on which PC
    "OS_USER" VARCHAR(255) NOT NULL,    -- as which user of that PC
    "ACTION" VARCHAR(10) NOT NULL,      -- 'delete' or 'change'
    "ROW_KEY" VARCHAR(255),             -- the record's key, as text, where CLIENTES has one
    "OLD_CODE" DOUBLE PRECISION,        -- its code before
    "NEW_CODE" DOUBLE PRECISION,        -- the code a change gave it
    "RECORD" VARCHAR(8000) NOT NULL,    -- every column, its type and its value, as JSON
    "STATE" VARCHAR(10) NOT NULL,       -- 'done', or 'undone' once undone
    "UNDONE_AT" VARCHAR(20),
    "UNDONE_HOST" VARCHAR(255),
    "UNDONE_USER" VARCHAR(255)
);
