-- Sample clients database for vesk: a few dozen clients, some sharing a code.
PRAGMA user_version = 1;

CREATE TABLE CLIENTES (
    CLICOD INTEGER,
    CLINOM TEXT,
    CLIES  TEXT,
    CLIDIR TEXT,
    CLITEL TEXT
);

INSERT INTO CLIENTES (CLICOD, CLINOM, CLIES, CLIDIR, CLITEL) VALUES
    (1001, 'Ferretería López e Hijos', 'A', 'C/ Mayor 12, Valladolid', '983 201 144'),
    (1002, 'Panadería Nuestra Señora', 'A', 'Avda. de Castilla 3, Burgos', '947 220 310'),
    (1003, 'Construcciones Gómez S.L.', 'B', 'Pol. Ind. El Prado, nave 4, León', '987 250 612'),
    (1004, 'María José Fernández Ruiz', 'A', 'C/ San Juan 45, 2º B, Salamanca', '923 214 009'),
    (1004, 'María José Fernández Ruiz', 'A', 'C/ San Juan 45, 2º B, Salamanca', '923 214 009'),
    (1005, 'Talleres Martín', 'B', 'Ctra. de Madrid km 3, Segovia', '921 430 211'),
    (1006, 'Librería Cervantes', 'A', 'Pza. del Carmen 1, Madrid', '915 310 220'),
    (1006, 'Librería Cervantes', 'A', 'Pza. del Carmen 1, Madrid', '915 310 987'),
    (1007, 'José Antonio Sánchez Peña', 'C', 'C/ Real 8, Ávila', '920 225 118'),
    (1008, 'Frutas Hermanos Díaz', 'A', 'Mercado Central, puesto 17, Valencia', '963 822 410'),
    (1009, 'Clínica Dental Sonrisa', 'A', 'C/ Colón 22, Zaragoza', '976 233 905'),
    (1010, 'Bar Restaurante El Puerto', 'B', 'Paseo Marítimo 5, Cádiz', '956 270 331'),
    (1010, 'Carpintería Núñez', 'A', 'C/ del Río 14, Córdoba', '957 481 220'),
    (1011, 'Óptica Visión Clara', 'A', 'C/ Larios 9, Málaga', '952 210 744'),
    (1012, 'Transportes Rodríguez', 'B', 'Pol. Ind. Sur, parcela 30, Sevilla', '954 612 008'),
    (1013, 'Ana Belén Ortega Gil', NULL, 'C/ Alcalá 101, Madrid', '914 350 662'),
    (1013, 'Ana Belén Ortega Gil', 'A', 'C/ Alcalá 101, Madrid', NULL),
    (1014, 'Farmacia Iglesias', 'A', 'C/ Uría 40, Oviedo', '985 241 300'),
    (1015, 'Electricidad Moreno', 'C', 'C/ Gran Vía 60, Bilbao', '944 155 219'),
    (1016, 'Asesoría Jiménez y Asociados', 'A', 'Rambla de Cataluña 90, Barcelona', '932 151 870'),
    (1017, 'Supermercados Álvarez', 'B', 'Avda. de la Constitución 2, Granada', '958 520 413'),
    (1017, 'Supermercados Álvarez', 'B', 'Avda. de la Constitución 2, Granada', '958 520 413'),
    (1017, 'Supermercados Álvarez S.A.', 'B', 'Avda. de la Constitución 2, Granada', '958 520 414'),
    (1018, 'Pescados Castro', 'A', 'Lonja de Vigo, puesto 3, Vigo', '986 430 118'),
    (1019, 'Imprenta Romero', 'A', 'C/ Calvo Sotelo 11, Logroño', '941 250 667'),
    (1020, 'Juan Carlos Navarro Vidal', 'B', 'C/ Estafeta 20, Pamplona', '948 227 015'),
    (1021, 'Muebles Serrano', 'A', 'Ctra. de Valencia km 8, Albacete', '967 213 540'),
    (1022, 'Autoescuela Molina', 'A', 'C/ Ancha 33, Toledo', '925 221 908'),
    (1022, 'Viveros Domínguez', 'C', 'Camino Viejo s/n, Murcia', '968 301 275'),
    (1022, 'Autoescuela Molina', 'A', 'C/ Ancha 33, Toledo', '925 221 909'),
    (1023, 'Gestoría Blanco', 'A', 'C/ Zorrilla 7, Valladolid', '983 330 102'),
    (1024, 'Calzados Ramos', 'B', 'C/ Mayor 3, Elche', '965 451 220'),
    (1025, 'Cristina Herrero Prieto', 'A', 'C/ Goya 15, Huesca', '974 240 881'),
    (1026, 'Hotel Mirador de Gredos', 'A', 'Ctra. de Arenas 2, Ávila', '920 348 010'),
    (1026, 'Hostal Mirador', 'B', 'C/ Tejares 6, Ávila', '920 348 777'),
    (1027, 'Cerrajería Vázquez', 'C', 'C/ Arenal 19, Madrid', '915 472 633'),
    (1028, 'Pedro Luis Marín Cano', 'A', 'C/ Cervantes 4, Ciudad Real', '926 214 455'),
    (1029, 'Bodegas Peñafiel', 'A', 'Ctra. de Soria km 1, Peñafiel', '983 880 301'),
    (1030, 'Lavandería La Espuma', 'B', 'C/ Pizarro 10, Cáceres', '927 245 119');

-- Finding a code's clients, and a client's twins, goes through this index.
CREATE INDEX CLIENTES_CLICOD ON CLIENTES (CLICOD);

-- The duplicates: every client whose code another client holds too. The index is walked in the view's order and
-- probed for each client's twin, so the first rows come at once; each row hands over its client's rowid.
CREATE VIEW VESK AS
SELECT rowid AS rowid, CLICOD, CLINOM, CLIES
FROM CLIENTES AS c
WHERE EXISTS (SELECT 1 FROM CLIENTES AS d WHERE d.CLICOD = c.CLICOD AND d.rowid <> c.rowid)
ORDER BY CLICOD, rowid;
