-- A day of a multi-tenant back end: :orgs organisations, 10 recurring jobs
-- each with their next dates spread over 27 days (one in 27 due today; one
-- in 20 paused, one in 25 locked), three invoices of history
-- per recurring job; for 30 % of the organisations one engagement billed by
-- milestone, whose milestone "Fieldwork" is due and unbilled for a third of
-- them (billed already for the others); and for a fifth of the
-- organisations one more engagement with nothing due today: its past
-- milestones billed, the rest in the future. Organisation g (1-based) has
-- the id 0d0d0d0d-0000-4000-8000-<g as 12 hexadecimal digits>.
CREATE TEMPORARY TABLE bench_orgs AS
SELECT g, ('0d0d0d0d-0000-4000-8000-' || lpad(to_hex(g), 12, '0'))::uuid AS org_id
FROM generate_series(1, :orgs) g;

INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT o.org_id, gen_random_uuid(), 'Retainer ' || j, 'recurring', 100000 + (j % 50) * 1000, 'INR',
       CASE WHEN j % 4 = 0 THEN 'Quarterly' ELSE 'Monthly' END, 60000000,
       (o.g * 7 + j * 3) % 25 = 0,
       CASE WHEN (o.g * 11 + j * 5) % 20 = 0 THEN 'paused' ELSE 'active' END,
       current_date + (o.g * 13 + j * 17) % 27
FROM bench_orgs o CROSS JOIN generate_series(1, 10) j;

-- History: three invoices per recurring job from earlier months.
INSERT INTO invoices (org_id, client_id, job_id, invoice_no, period, amount_cents, currency,
                      raised_on, status, billing_trigger, line_description, invoice_kind)
SELECT j.org_id, j.client_id, j.id, 'INV-H' || k || '-' || left(j.id::text, 8),
       to_char(current_date - 31 * k, 'YYYY-MM'), j.recurring_amount_cents, 'INR',
       current_date - 31 * k, (CASE WHEN k = 1 THEN 'sent' ELSE 'paid' END)::invoice_status,
       j.billing_cycle, 'Professional fees', 'periodic'
FROM jobs j CROSS JOIN generate_series(1, 3) k;

-- The engagements: kind 'due' (30 % of the organisations, g % 10 < 3) and
-- kind 'idle' (a fifth, g % 5 = 3).
CREATE TEMPORARY TABLE bench_engagements AS
SELECT o.org_id, o.g, e.kind, gen_random_uuid() AS job_id
FROM bench_orgs o
CROSS JOIN LATERAL (VALUES ('due'), ('idle')) e(kind)
WHERE (e.kind = 'due' AND o.g % 10 < 3) OR (e.kind = 'idle' AND o.g % 5 = 3);

INSERT INTO jobs (id, org_id, client_id, title, billing_type, currency, agreed_fee_cents, status)
SELECT job_id, org_id, gen_random_uuid(), 'Engagement', 'one-time', 'INR', 9000000, 'active'
FROM bench_engagements;

INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, services_json, milestones_json)
SELECT org_id, job_id, 'Statutory audit',
       '[{"service_key":"audit","service_title":"Audit","price_cents":6000000},'
       ' {"service_key":"tax","service_title":"Tax return","price_cents":2500000}]',
       jsonb_build_array(
         jsonb_build_object('id', 'm1', 'label', 'Engagement signed', 'share', 30,
                            'due_date', to_char(current_date - 60, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm2', 'label', 'Fieldwork', 'share', 40,
                            'due_date', to_char(current_date - 2, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm3', 'label', 'Report', 'share', 30,
                            'due_date', to_char(current_date + 30, 'YYYY-MM-DD')))
FROM bench_engagements;

-- Milestones billed already: "Engagement signed" everywhere; "Fieldwork" for
-- every idle engagement and two thirds of the due ones (all but g % 10 = 0).
INSERT INTO invoices (org_id, job_id, invoice_no, period, amount_cents, currency, raised_on,
                      status, billing_trigger, line_description, invoice_kind)
SELECT e.org_id, e.job_id, 'INV-M' || m.n || '-' || left(e.job_id::text, 8), m.label,
       m.share * 85000, 'INR', current_date - 50, 'sent', m.label, m.label, 'milestone'
FROM bench_engagements e
CROSS JOIN LATERAL (VALUES (1, 'Engagement signed', 30), (2, 'Fieldwork', 40)) m(n, label, share)
WHERE m.n = 1 OR e.kind = 'idle' OR e.g % 10 <> 0;

VACUUM ANALYZE;
