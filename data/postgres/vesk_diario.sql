-- The undo journal of vesk on a PostgreSQL server. The office's administrator runs this once, in the schema that
-- holds "CLIENTES" (or any schema of the program's search_path); the program itself never creates it.
CREATE TABLE "VESK_DIARIO" (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),     -- when
    host text NOT NULL,                        -- on which PC
    os_user text NOT NULL,                     -- as which user of that PC
    role name NOT NULL DEFAULT current_user,   -- as which role of the server
    action text NOT NULL,                      -- 'delete' or 'change'
    row_key text NOT NULL,                     -- the record's primary key
    old_code text,                             -- its code before
    new_code text,                             -- the code a change gave it
    types jsonb NOT NULL,                      -- every column of "CLIENTES" and its type
    record jsonb NOT NULL,                     -- every column and its value, which an undo brings back by name
    row_text text NOT NULL,                    -- the record in the table's own text form, to read
    state text NOT NULL DEFAULT 'done',        -- 'done', or 'undone' once undone
    undone_at timestamptz,
    undone_host text,
    undone_user text,
    undone_role name
);
-- The program's role (vesk_user here) writes entries and marks them undone; bringing a deleted client back inserts it.
GRANT SELECT, INSERT, UPDATE ON "VESK_DIARIO" TO vesk_user;
GRANT INSERT ON "CLIENTES" TO vesk_user;
